// The demo data as a user of `make demo` sees it: the sample queries give
// the pages the README promises, and the screenshot in docs/ is taken here.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchBrowser } from './browser.mjs';
import { artifactDir, repoDir, startStack, thumbPath } from './harness.mjs';
import { expectPage, withViewer } from './viewer-page.mjs';

const demoData = join(repoDir, 'testing/demo-data');

// The demo's own credentials, as scripts/demo.sh hands them out.
function demoCredentials() {
  const env = Object.fromEntries(readFileSync(join(repoDir, 'demo/demo-dms.env'), 'utf8')
    .split('\n').filter((l) => /^TARVIK_\w+=/.test(l)).map((l) => l.split(/=(.*)/s, 2)));
  return { user: env.TARVIK_USER, pass: env.TARVIK_PASS, apikey: env.TARVIK_APIKEY, archive: '1' };
}

let stack;
let browser;
before(async () => {
  stack = await startStack({ data: demoData, credentials: demoCredentials() });
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await stack?.stop();
});

describe('demo data', () => {
  test('the example query shows the three-page invoice RE001', async () => {
    await withViewer(browser, stack.front.url('/?Erp+BelegNr=RE001'), async (page) => {
      assert.equal(await page.locator('.tab').count(), 0);
      await expectPage(page, { label: 'Seite 1', prev: 'disabled', next: 'enabled', shown: 'embedded' });
      await page.keyboard.press('ArrowRight');
      await expectPage(page,
        { label: 'Seite 2', prev: 'enabled', next: 'enabled', shown: thumbPath(1001, 2) });
      await page.keyboard.press('ArrowRight');
      // The probe of page 4 fails: page 3 is the last one.
      await expectPage(page,
        { label: 'Seite 3 / 3', prev: 'enabled', next: 'disabled', shown: thumbPath(1001, 3) });
    });
  });

  test('a supplier with three receipts gives three tabs; screenshot for the README', async () => {
    const query = '/?Lieferant=M%C3%BCller+GmbH';
    await withViewer(browser, stack.front.url(query), async (page) => {
      const tabs = await page.$$eval('.tab', (all) => all.map((t) => t.dataset.doc));
      assert.deepEqual(tabs, ['1001', '1002', '1003']);
      await expectPage(page,
        { label: 'Seite 1', prev: 'disabled', next: 'enabled', shown: 'embedded', active: 'Beleg 1' });
      await page.hover('.navbar.top');
      await page.screenshot({ path: join(artifactDir(), 'demo-page.png') });
    }, { width: 900, height: 640 });
  });

  test('no hit and an unknown attribute give their messages', async () => {
    const cases = [
      ['/?Erp+BelegNr=RE999', 'Kein Beleg gefunden.'],
      ['/?Farbe=rot', 'Fehler: unbekanntes Klassifizierungsmerkmal "Farbe"'],
    ];
    for (const [query, message] of cases) {
      await withViewer(browser, stack.front.url(query), async (page) => {
        assert.equal(await page.locator('p').textContent(), message);
      });
    }
  });
});
