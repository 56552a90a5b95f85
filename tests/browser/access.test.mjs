// The viewer page for people who do not see it, use the keyboard or read it
// in a small frame: axe-core's audit, names and roles in the accessibility
// tree, the live page label, keyboard focus and the zoom toggle. On the
// demo data, as a clerk would meet it.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { describe, test } from 'node:test';
import { isDeepStrictEqual } from 'node:util';
import { moniker, thumbPath, useStack } from './harness.mjs';
import { expectPage, settle } from './viewer-page.mjs';

const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

// Demo queries (testing/demo-data): RE001 is the invoice 1001 of three
// pages; Müller GmbH has three hits, 1001, 1002 (two pages) and 1003;
// Kassenbon two single-page JPEG scans, 1009 and 1010.
const oneHit = '/?Erp+BelegNr=RE001';
const threeHits = '/?Lieferant=M%C3%BCller+GmbH';
const jpegHits = '/?Belegart=Kassenbon';

const atStart = { label: 'Seite 1', prev: 'disabled', next: 'enabled', shown: 'embedded' };

const stack = useStack({ demo: true });

// axe-core's audit of the page: its violations, each as its rule and the
// elements it names, and the elements that passed. Faint contrast inside
// the bars is left out where `barsAtRest`: the bars are faint on purpose
// until the pointer or the focus reaches them. `within` and `only` narrow
// the audit to a part of the page and to rules.
async function axeAudit(page, { barsAtRest = false, within = 'html', only } = {}) {
  await page.addScriptTag({ content: axeSource });
  return page.evaluate(async ({ barsAtRest, within, only }) => {
    const options = { elementRef: true, ...(only ? { runOnly: only } : {}) };
    const { violations, passes } = await window.axe.run({ include: [within] }, options);
    const expected = (rule, node) =>
      barsAtRest && rule === 'color-contrast' && node.element.closest('.navbar');
    const names = (nodes) => nodes.map((n) => n.target.join(' '));
    return {
      violations: violations
        .map((v) => ({ rule: v.id, nodes: names(v.nodes.filter((n) => !expected(v.id, n))) }))
        .filter((v) => v.nodes.length > 0),
      passed: passes.flatMap((p) => names(p.nodes)),
    };
  }, { barsAtRest, within, only });
}

// Waits until the bars show the opacities of `expected` (some of `bar`, the
// top bar, `link`, its link icon, and `other`, the bottom bar), which they
// reach through a transition; then asserts them, so that a failure names
// what the bars show.
async function fadedTo(page, expected, timeoutMs = 5000) {
  const shown = () => page.evaluate((names) => {
    const opacity = (sel) => getComputedStyle(document.querySelector(sel)).opacity;
    const all = { bar: opacity('.navbar.top'), link: opacity('.navbar.top .open'), other: opacity('.navbar.bottom') };
    return Object.fromEntries(names.map((name) => [name, all[name]]));
  }, Object.keys(expected));
  const deadline = Date.now() + timeoutMs;
  let now = await shown();
  while (!isDeepStrictEqual(now, expected) && Date.now() < deadline) {
    await page.waitForTimeout(25);
    now = await shown();
  }
  assert.deepEqual(now, expected);
}

// Every node of Chromium's own accessibility tree of the page.
async function chromiumTree(page) {
  const cdp = await page.context().newCDPSession(page);
  try {
    return (await cdp.send('Accessibility.getFullAXTree')).nodes;
  } finally {
    await cdp.detach();
  }
}

describe('axe-core', () => {
  const pages = [
    ['one hit', oneHit, atStart],
    ['three hits', threeHits, { ...atStart, active: 'Beleg 1' }],
    ['JPEG scans', jpegHits, { ...atStart, next: 'disabled', active: 'Beleg 1' }],
  ];
  for (const [name, query, start] of pages) {
    test(`${name}: no violation once the script has run`, async () => {
      await stack.open(query, async (page) => {
        await expectPage(page, start);
        assert.deepEqual((await axeAudit(page, { barsAtRest: true })).violations, []);
      });
    });
  }

  test('the bars are legible while they hold the keyboard focus', async () => {
    await stack.open(oneHit, async (page) => {
      await expectPage(page, atStart);
      await page.keyboard.press('Tab');
      await fadedTo(page, { bar: '1' });
      const audit = await axeAudit(page, { within: '.navbar.top', only: ['color-contrast'] });
      assert.deepEqual(audit.violations, []);
      assert.deepEqual(audit.passed, ['span[role="status"]'], 'the page label was not measured');
    });
  });
});

describe('names and roles', () => {
  // Playwright's snapshot of the page after start. Playwright takes a
  // native heading's level from its tag; Chromium's own tree is asked for
  // the level separately.
  const cases = [
    ['one hit', oneHit, atStart, 'Tarvik>Erp BelegNr=RE001', `
- banner:
  - heading "Tarvik>Erp BelegNr=RE001"
- main:
  - img "Beleg 1, Seite 1"
- navigation:
  - button "Vorherige Seite" [disabled]: ‹
  - status: Seite 1
  - button "Nächste Seite": ›
  - link "Im Tarvik-Client öffnen":
    - /url: ${moniker(1001)}`],
    ['three hits', threeHits, { ...atStart, active: 'Beleg 1' }, 'Tarvik>Lieferant=Müller GmbH', `
- banner:
  - heading "Tarvik>Lieferant=Müller GmbH"
  - tablist:
    - tab "Beleg 1" [selected]
    - tab "Beleg 2"
    - tab "Beleg 3"
- main:
  - img "Beleg 1, Seite 1"
- navigation:
  - button "Vorherige Seite" [disabled]: ‹
  - status: Seite 1
  - button "Nächste Seite": ›
  - link "Im Tarvik-Client öffnen":
    - /url: ${moniker(1001)}`],
    ['single-page JPEG scans', jpegHits, { ...atStart, next: 'disabled', active: 'Beleg 1' }, 'Tarvik>Belegart=Kassenbon', `
- banner:
  - heading "Tarvik>Belegart=Kassenbon"
  - tablist:
    - tab "Beleg 1" [selected]
    - tab "Beleg 2"
- main:
  - img "Beleg 1, Seite 1 von 1"
- navigation:
  - button "Vorherige Seite" [disabled]: ‹
  - status: Seite 1
  - button "Nächste Seite" [disabled]: ›
  - link "Im Tarvik-Client öffnen":
    - /url: ${moniker(1009)}`],
  ];
  for (const [name, query, start, title, snapshot] of cases) {
    test(name, async () => {
      await stack.open(query, async (page) => {
        await expectPage(page, start);
        const tree = await page.locator('body').ariaSnapshot();
        assert.equal(tree.replace(/^(\s*- heading .*) \[level=\d\]$/m, '$1'), snapshot.trim());
        assert.equal(await page.title(), title);
        assert.equal(await page.getAttribute('html', 'lang'), 'de');

        const headings = (await chromiumTree(page)).filter((n) => n.role?.value === 'heading');
        assert.deepEqual(headings.map((n) => [n.name.value, n.properties.find((p) => p.name === 'level').value.value]),
          [[title, 1]]);
        // The tabs name the block they switch.
        const controls = await page.$$eval('[role="tab"]', (all) => all.map((t) => t.getAttribute('aria-controls')));
        assert.ok(controls.every((id) => id === 'view'), `aria-controls: ${controls}`);
      });
    });
  }
});

describe('live page label', () => {
  test('one polite live region tells each page step; the image and the tabs follow', async () => {
    await stack.open(threeHits, async (page) => {
      await expectPage(page, { ...atStart, active: 'Beleg 1' });
      // In Chromium's tree: the bottom bar's label is not a second one.
      const regions = (await chromiumTree(page))
        .filter((n) => !n.ignored && n.properties?.some((p) => p.name === 'live'))
        .map((n) => [n.role.value, n.properties.find((p) => p.name === 'live').value.value]);
      assert.deepEqual(regions, [['status', 'polite']]);
      const live = page.getByRole('status');

      const steps = [
        [(p) => p.keyboard.press('ArrowRight'), 'Seite 2', 'Beleg 1, Seite 2', 'Beleg 1'],
        [(p) => p.keyboard.press('ArrowRight'), 'Seite 3 / 3', 'Beleg 1, Seite 3 von 3', 'Beleg 1'],
        [(p) => p.click('.tab >> text="Beleg 2"'), 'Seite 1', 'Beleg 2, Seite 1', 'Beleg 2'],
        [(p) => p.click('.navbar.top .next'), 'Seite 2 / 2', 'Beleg 2, Seite 2 von 2', 'Beleg 2'],
        [(p) => p.keyboard.press('ArrowLeft'), 'Seite 1 / 2', 'Beleg 2, Seite 1 von 2', 'Beleg 2'],
      ];
      for (const [act, label, alt, selected] of steps) {
        await act(page);
        await page.waitForFunction((l) => document.querySelector('.lbl').textContent === l, label);
        assert.equal(await live.textContent(), label);
        assert.equal(await page.getByRole('main').getByRole('img').getAttribute('alt'), alt);
        assert.deepEqual(await page.getByRole('tab', { selected: true }).allTextContents(), [selected]);
      }
    });
  });
});

describe('keyboard', () => {
  // Presses Tab until the focus leaves the page; the names of the elements
  // it passed, in order.
  async function tabRound(page) {
    const names = [];
    for (let i = 0; i < 20; i++) {
      await page.keyboard.press('Tab');
      const name = await page.evaluate(() => {
        const el = document.activeElement;
        if (!el || el === document.body) return null;
        return el.getAttribute('aria-label') || el.textContent;
      });
      if (name === null) return names;
      names.push(name);
    }
    assert.fail(`the focus never left the page: ${names}`);
  }

  test('one round of Tab meets every control once, the bottom bar not at all', async () => {
    const cases = [
      [oneHit, atStart, ['Nächste Seite', 'Im Tarvik-Client öffnen']],
      [threeHits, { ...atStart, active: 'Beleg 1' },
        ['Beleg 1', 'Beleg 2', 'Beleg 3', 'Nächste Seite', 'Im Tarvik-Client öffnen']],
    ];
    for (const [query, start, round] of cases) {
      await stack.open(query, async (page) => {
        await expectPage(page, start);
        assert.deepEqual(await tabRound(page), round);
      });
    }
  });

  test('a bar holding the keyboard focus is fully shown, the focused link icon too', async () => {
    await stack.open(oneHit, async (page) => {
      await expectPage(page, atStart);
      const faded = (expected) => fadedTo(page, expected);
      await faded({ bar: '0.25', link: '0', other: '0.25' });
      // A click leaves the focus on the button, but the bar fades as
      // specified once the pointer has gone.
      await page.click('.navbar.top .next');
      await expectPage(page, { ...atStart, label: 'Seite 2', prev: 'enabled', shown: thumbPath(1001, 2) });
      await page.mouse.move(5, 300);
      await faded({ bar: '0.25', link: '0', other: '0.25' });

      await page.keyboard.press('Tab'); // from › to the link icon
      await faded({ bar: '1', link: '1', other: '0.25' });
      await page.keyboard.press('Shift+Tab'); // back to ›
      await faded({ bar: '1', link: '0.8', other: '0.25' });
    });
  });

  test('when the focused button becomes disabled, the focus goes to the other one', async () => {
    await stack.open(oneHit, async (page) => {
      await expectPage(page, atStart);
      const focused = () => page.evaluate(() => {
        const el = document.activeElement;
        return `${el.closest('.navbar')?.classList[1]} ${el.getAttribute('aria-label')}`;
      });
      await page.keyboard.press('Tab');
      assert.equal(await focused(), 'top Nächste Seite');
      const steps = [
        [{ label: 'Seite 2', prev: 'enabled', next: 'enabled', shown: thumbPath(1001, 2) }, 'top Nächste Seite'],
        [{ label: 'Seite 3 / 3', prev: 'enabled', next: 'disabled', shown: thumbPath(1001, 3) }, 'top Vorherige Seite'],
        [{ label: 'Seite 2 / 3', prev: 'enabled', next: 'enabled', shown: thumbPath(1001, 2) }, 'top Vorherige Seite'],
        [{ label: 'Seite 1 / 3', prev: 'disabled', next: 'enabled', shown: 'embedded' }, 'top Nächste Seite'],
      ];
      for (const [expected, focus] of steps) {
        await page.keyboard.press('Enter');
        await expectPage(page, expected);
        assert.equal(await focused(), focus);
      }
    });
  });
});

describe('zoom', () => {
  test('a click and the + and - keys switch between fit and natural size, keeping the spot', async () => {
    const { front } = stack;
    await stack.open(oneHit, async (page) => {
      await expectPage(page, atStart);
      await settle(page);
      const requests = front.thumbRequests();
      // Where the window point (x, y) falls on the image, as shares of its
      // width and height, and the image's width.
      const spot = (x, y) => page.evaluate(([x, y]) => {
        const r = document.getElementById('pg').getBoundingClientRect();
        return { x: (x - r.left) / r.width, y: (y - r.top) / r.height, width: r.width };
      }, [x, y]);
      const near = (a, b) => Math.abs(a - b) < 0.005;
      const natural = 764; // the A4 pages of the demo, 1080 px high

      const fit = await spot(126, 250);
      assert.ok(fit.width <= 420, `not fitted: ${fit.width}`);
      await page.mouse.click(126, 250);
      const zoomed = await spot(126, 250);
      assert.equal(zoomed.width, natural);
      assert.ok(near(zoomed.x, fit.x) && near(zoomed.y, fit.y), `moved: ${JSON.stringify([fit, zoomed])}`);

      await page.keyboard.press('-');
      assert.equal((await spot(210, 300)).width, fit.width);
      await page.keyboard.press('-'); // stays fitted
      const centre = await spot(210, 300);
      assert.equal(centre.width, fit.width);
      await page.keyboard.press('+');
      const centreZoomed = await spot(210, 300);
      assert.equal(centreZoomed.width, natural);
      assert.ok(near(centreZoomed.x, centre.x) && near(centreZoomed.y, centre.y),
        `moved: ${JSON.stringify([centre, centreZoomed])}`);

      await page.mouse.click(210, 300);
      assert.equal((await spot(210, 300)).width, fit.width);
      await settle(page);
      assert.deepEqual(front.thumbRequests(), requests, 'zooming loaded an image');
    }, { width: 420, height: 600 });
  });
});
