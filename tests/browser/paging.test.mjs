// Paging through one document on the viewer page: labels, button states,
// arrow keys, late and failed probes, and the link icon.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { moniker, thumbPath, useStack } from './harness.mjs';
import { answered, expectPage, readPage, settle } from './viewer-page.mjs';

// Sample documents (data/documents.json).
const singlePage = { query: '/?Erp+BelegNr=RE001', doc: 42 };
const threePages = { query: '/?Erp+BelegNr=RE003', doc: 77 };

const stack = useStack();

const distinct = (paths) => [...new Set(paths)].sort();

describe('paging', () => {
  test('a single-page document ends at page 1 once the probe of page 2 fails', async () => {
    const { front } = stack;
    const probe2 = front.hold(thumbPath(singlePage.doc, 2));
    await stack.open(singlePage.query, async (page) => {
      await probe2.held();
      const start = await expectPage(page,
        { label: 'Seite 1', prev: 'disabled', next: 'disabled', shown: 'embedded' });
      assert.deepEqual(start.barsShown, ['flex', 'flex']);
      assert.deepEqual(start.activeTabs, [], 'one hit has no tabs');

      const probed = answered(page, thumbPath(singlePage.doc, 2));
      probe2.release();
      await probed;
      await settle(page);
      await expectPage(page, { label: 'Seite 1', prev: 'disabled', next: 'disabled', shown: 'embedded' });

      // The last page is known now: the keys neither page nor probe again.
      await page.keyboard.press('ArrowRight');
      await page.keyboard.press('ArrowLeft');
      await settle(page);
      await expectPage(page, { label: 'Seite 1', prev: 'disabled', next: 'disabled', shown: 'embedded' });
      assert.deepEqual(front.thumbRequests(), [thumbPath(singlePage.doc, 2)]);
    });
  });

  test('a three-page document forwards and back with the buttons of both bars', async () => {
    const { front } = stack;
    const { doc } = threePages;
    const probe2 = front.hold(thumbPath(doc, 2));
    await stack.open(threePages.query, async (page) => {
      await probe2.held();
      await expectPage(page, { label: 'Seite 1', prev: 'disabled', next: 'disabled', shown: 'embedded' });
      probe2.release();
      await expectPage(page, { label: 'Seite 1', prev: 'disabled', next: 'enabled', shown: 'embedded' });

      const steps = [
        ['.navbar.top .next', { label: 'Seite 2', prev: 'enabled', next: 'enabled', shown: thumbPath(doc, 2) }],
        ['.navbar.bottom .next', { label: 'Seite 3 / 3', prev: 'enabled', next: 'disabled', shown: thumbPath(doc, 3) }],
        ['.navbar.top .prev', { label: 'Seite 2 / 3', prev: 'enabled', next: 'enabled', shown: thumbPath(doc, 2) }],
        ['.navbar.bottom .prev', { label: 'Seite 1 / 3', prev: 'disabled', next: 'enabled', shown: 'embedded' }],
      ];
      for (const [button, expected] of steps) {
        await page.click(button);
        await expectPage(page, expected);
      }
      // Page 1 comes from the page itself; page 4 was probed once and failed.
      assert.deepEqual(distinct(front.thumbRequests()),
        [thumbPath(doc, 2), thumbPath(doc, 3), thumbPath(doc, 4)]);
    });
  });

  test('the arrow keys page also before the first probe has answered', async () => {
    const { front } = stack;
    const { doc } = threePages;
    const probe2 = front.hold(thumbPath(doc, 2));
    await stack.open(threePages.query, async (page) => {
      await probe2.held();
      await page.keyboard.press('ArrowLeft');
      await page.keyboard.press('ArrowRight');
      // Nothing changes while the probe is under way. The keys' handlers
      // have run when press() returns (settle() would wait for the probe
      // the front holds).
      await expectPage(page, { label: 'Seite 1', prev: 'disabled', next: 'disabled', shown: 'embedded' });

      probe2.release();
      await expectPage(page, { label: 'Seite 2', prev: 'enabled', next: 'enabled', shown: thumbPath(doc, 2) });
      await page.keyboard.press('ArrowLeft');
      await expectPage(page, { label: 'Seite 1', prev: 'disabled', next: 'enabled', shown: 'embedded' });
    });
  });

  // The probe of page 3 is held while the user, on page 2, steps back to
  // page 1, then `answer`s it: `release` forwards it, `fail` answers 503.
  // `whileHeld` are the keys pressed meanwhile, `then` what page 1 shows
  // afterwards and `onward` each forward step from there.
  const steppedBack = [
    {
      name: 'a forward step answered after the user stepped back is dropped',
      whileHeld: ['ArrowRight', 'ArrowLeft'], // a step that waits for page 3, then the user's last step
      answer: 'release',
      then: { label: 'Seite 1', prev: 'disabled', next: 'enabled', shown: 'embedded' },
      // Paging forward goes on from where the user is.
      onward: [
        { label: 'Seite 2', prev: 'enabled', next: 'enabled', shown: thumbPath(threePages.doc, 2) },
        { label: 'Seite 3 / 3', prev: 'enabled', next: 'disabled', shown: thumbPath(threePages.doc, 3) },
      ],
    },
    {
      name: 'a probe that fails after the user stepped back ends the document after the page before it',
      whileHeld: ['ArrowLeft'],
      answer: 'fail',
      // Page 2 was on screen a moment ago: the document ends there, not at page 1.
      then: { label: 'Seite 1 / 2', prev: 'disabled', next: 'enabled', shown: 'embedded' },
      onward: [{ label: 'Seite 2 / 2', prev: 'enabled', next: 'disabled', shown: thumbPath(threePages.doc, 2) }],
    },
  ];
  for (const { name, whileHeld, answer, then, onward } of steppedBack) {
    test(name, async () => {
      const { front } = stack;
      const { doc } = threePages;
      const probe3 = front.hold(thumbPath(doc, 3));
      await stack.open(threePages.query, async (page) => {
        await expectPage(page, { label: 'Seite 1', prev: 'disabled', next: 'enabled', shown: 'embedded' });
        await page.keyboard.press('ArrowRight');
        await expectPage(page, { label: 'Seite 2', prev: 'enabled', next: 'enabled', shown: thumbPath(doc, 2) });
        await probe3.held();
        for (const key of whileHeld) await page.keyboard.press(key);
        await expectPage(page, { label: 'Seite 1', prev: 'disabled', next: 'enabled', shown: 'embedded' });

        const probed = answered(page, thumbPath(doc, 3));
        probe3[answer]();
        await probed;
        await settle(page);
        await expectPage(page, then);
        for (const expected of onward) {
          await page.keyboard.press('ArrowRight');
          await expectPage(page, expected);
        }
      });
    });
  }

  test('a failed probe ends paging forward until the page is reloaded', async () => {
    const { front } = stack;
    const { doc } = threePages;
    front.fail(thumbPath(doc, 3));
    await stack.open(threePages.query, async (page) => {
      await expectPage(page, { label: 'Seite 1', prev: 'disabled', next: 'enabled', shown: 'embedded' });
      await page.keyboard.press('ArrowRight');
      await expectPage(page, { label: 'Seite 2 / 2', prev: 'enabled', next: 'disabled', shown: thumbPath(doc, 2) });
      await page.keyboard.press('ArrowRight');
      await settle(page);
      await expectPage(page, { label: 'Seite 2 / 2', prev: 'enabled', next: 'disabled', shown: thumbPath(doc, 2) });
      assert.equal(front.thumbRequests().filter((p) => p === thumbPath(doc, 3)).length, 1);

      await page.reload();
      await expectPage(page, { label: 'Seite 1', prev: 'disabled', next: 'enabled', shown: 'embedded' });
      await page.keyboard.press('ArrowRight');
      await expectPage(page, { label: 'Seite 2', prev: 'enabled', next: 'enabled', shown: thumbPath(doc, 2) });
      await page.keyboard.press('ArrowRight');
      await expectPage(page, { label: 'Seite 3 / 3', prev: 'enabled', next: 'disabled', shown: thumbPath(doc, 3) });
    });
  });

  test('a request for page 2 labels the embedded image as page 2', async () => {
    const { front } = stack;
    const { doc } = threePages;
    await stack.open(`${threePages.query}&page=2`, async (page) => {
      await expectPage(page, { label: 'Seite 2', prev: 'enabled', next: 'enabled', shown: 'embedded' });
      await page.keyboard.press('ArrowLeft');
      await expectPage(page, { label: 'Seite 1', prev: 'disabled', next: 'enabled', shown: thumbPath(doc, 1) });
      await page.keyboard.press('ArrowRight');
      await expectPage(page, { label: 'Seite 2', prev: 'enabled', next: 'enabled', shown: 'embedded' });
      assert.ok(!front.thumbRequests().includes(thumbPath(doc, 2)), 'the embedded page was requested');
    });
  });
});

describe('link icon', () => {
  const { doc } = threePages;
  const cases = [
    { name: 'as the viewer writes it', attr: null, href: moniker(doc, '1'), visible: true },
    { name: 'empty link host', attr: ['data-linkhost', ''], href: '#', visible: false },
    { name: 'empty link port', attr: ['data-linkport', ''], href: '#', visible: false },
    { name: 'empty archive', attr: ['data-archive', ''], href: moniker(doc, '1'), visible: true },
    { name: 'archive with an escaped ampersand', attr: ['data-archive', 'A&amp;B'], href: moniker(doc, 'A&B'), visible: true },
  ];
  for (const { name, attr, href, visible } of cases) {
    test(name, async () => {
      const { front } = stack;
      if (attr) front.rewrite(threePages.query, (html) => setViewAttribute(html, ...attr));
      await stack.open(threePages.query, async (page) => {
        await expectPage(page, { label: 'Seite 1', prev: 'disabled', next: 'enabled', shown: 'embedded' });
        const state = await readPage(page);
        assert.deepEqual(state.link, [href, href]);
        assert.deepEqual(state.linkVisible, [visible, visible]);
      });
    });
  }

  test('a view block without a usable document id leaves the page as written', async () => {
    const { front } = stack;
    front.rewrite(threePages.query, (html) => setViewAttribute(html, 'data-doc', 'x'));
    await stack.open(threePages.query, async (page) => {
      await settle(page);
      const state = await readPage(page);
      assert.deepEqual(state.barsShown, ['none', 'none']);
      assert.deepEqual(state.label, ['', '']);
      assert.deepEqual(state.link, ['#', '#']);
      assert.deepEqual(front.thumbRequests(), []);
    });
  });
});

// Sets one attribute of the view block; fails when the page has none.
function setViewAttribute(html, name, value) {
  const pattern = new RegExp(`(<div id="view"[^>]* ${name}=")[^"]*"`);
  assert.match(html, pattern, `no ${name} in the view block`);
  return html.replace(pattern, `$1${value}"`);
}
