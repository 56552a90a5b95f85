// The demo data as a user of `make demo` sees it: the sample queries give
// the pages the README promises, and the screenshot in docs/ is taken here.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import { artifactDir, thumbPath, useStack } from './harness.mjs';
import { expectPage } from './viewer-page.mjs';

const stack = useStack({ demo: true });

describe('demo data', () => {
  test('the example query shows the three-page invoice RE001', async () => {
    await stack.open('/?Erp+BelegNr=RE001', async (page) => {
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
    await stack.open(query, async (page) => {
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
      await stack.open(query, async (page) => {
        assert.equal(await page.locator('p').textContent(), message);
      });
    }
  });
});
