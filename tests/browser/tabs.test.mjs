// Switching between the hits of one search with the tabs of the viewer page.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import { artifactDir, thumbPath, useStack } from './harness.mjs';
import { answered, expectPage, readPage, settle } from './viewer-page.mjs';

// Three hits in the DMS's order (data/documents.json): 17 has two pages,
// 23 three and 5 one.
const hitsQuery = '/?Erp+Kunde=K100';

const stack = useStack();

const tab = (n) => `.tab >> text="Beleg ${n}"`;
const key = (name) => (page) => page.keyboard.press(name);
const click = (n) => (page) => page.click(tab(n));

describe('tabs', () => {
  test('tabs follow the hit order and switch documents, each keeping its page', async () => {
    const { front } = stack;
    await stack.open(hitsQuery, async (page) => {
      const tabs = await page.$$eval('.tab', (all) => all.map((t) => [t.textContent, t.dataset.doc]));
      assert.deepEqual(tabs, [['Beleg 1', '17'], ['Beleg 2', '23'], ['Beleg 3', '5']]);
      await expectPage(page,
        { label: 'Seite 1', prev: 'disabled', next: 'enabled', shown: 'embedded', active: 'Beleg 1' });
      await page.hover('.navbar.top');
      await page.screenshot({ path: join(artifactDir(), 'viewer-page.png') });

      const steps = [
        [key('ArrowRight'), 17, { label: 'Seite 2 / 2', prev: 'enabled', next: 'disabled', shown: thumbPath(17, 2), active: 'Beleg 1' }],
        [click(2), 23, { label: 'Seite 1', prev: 'disabled', next: 'enabled', shown: thumbPath(23, 1), active: 'Beleg 2' }],
        [key('ArrowRight'), 23, { label: 'Seite 2', prev: 'enabled', next: 'enabled', shown: thumbPath(23, 2), active: 'Beleg 2' }],
        [click(3), 5, { label: 'Seite 1', prev: 'disabled', next: 'disabled', shown: thumbPath(5, 1), active: 'Beleg 3' }],
        [click(1), 17, { label: 'Seite 2 / 2', prev: 'enabled', next: 'disabled', shown: thumbPath(17, 2), active: 'Beleg 1' }],
        [key('ArrowLeft'), 17, { label: 'Seite 1 / 2', prev: 'disabled', next: 'enabled', shown: 'embedded', active: 'Beleg 1' }],
        [click(2), 23, { label: 'Seite 2', prev: 'enabled', next: 'enabled', shown: thumbPath(23, 2), active: 'Beleg 2' }],
        [click(1), 17, { label: 'Seite 1 / 2', prev: 'disabled', next: 'enabled', shown: 'embedded', active: 'Beleg 1' }],
      ];
      for (const [act, doc, expected] of steps) {
        await act(page);
        const state = await expectPage(page, expected);
        assert.match(state.link[0], new RegExp(`&docid=${doc}&archive=1$`));
      }
      assert.ok(!front.thumbRequests().includes(thumbPath(17, 1)), 'the embedded page was requested');
    });
  });

  test('a click on the active tab changes and requests nothing', async () => {
    const { front } = stack;
    await stack.open(hitsQuery, async (page) => {
      const expected = { label: 'Seite 1', prev: 'disabled', next: 'enabled', shown: 'embedded', active: 'Beleg 1' };
      await expectPage(page, expected);
      await settle(page);
      const before = front.requests().length;
      await page.click(tab(1));
      await settle(page);
      await expectPage(page, expected);
      assert.equal(front.requests().length, before);
    });
  });

  test('a slow probe answered after a tab switch changes only its own document', async () => {
    const { front } = stack;
    const probe17 = front.hold(thumbPath(17, 2));
    const probe5 = front.hold(thumbPath(5, 2));
    await stack.open(hitsQuery, async (page) => {
      // A forward step on 17 waits for its probe while the user moves to 23.
      await probe17.held();
      await page.keyboard.press('ArrowRight');
      await page.click(tab(2));
      const on23 = { label: 'Seite 1', prev: 'disabled', next: 'enabled', shown: thumbPath(23, 1), active: 'Beleg 2' };
      await expectPage(page, on23);
      let probed = answered(page, thumbPath(17, 2));
      probe17.release();
      await probed;
      await settle(page);
      await expectPage(page, on23);
      // Nor did 17 move: the user left it on page 1.
      await page.click(tab(1));
      const on17 = { label: 'Seite 1', prev: 'disabled', next: 'enabled', shown: 'embedded', active: 'Beleg 1' };
      await expectPage(page, on17);

      // 5 has one page; the failed probes of its page 2, that of the switch
      // and that of a forward step, arrive while 17 is shown.
      await page.click(tab(3));
      await probe5.held();
      await page.keyboard.press('ArrowRight');
      await page.click(tab(1));
      await expectPage(page, on17);
      probed = answered(page, thumbPath(5, 2));
      probe5.release();
      await probed;
      await settle(page);
      await expectPage(page, on17);
      // The answer went to 5's record: back on 5, its last page is known
      // without a second probe.
      await page.click(tab(3));
      await settle(page);
      await expectPage(page,
        { label: 'Seite 1', prev: 'disabled', next: 'disabled', shown: thumbPath(5, 1), active: 'Beleg 3' });
      assert.equal(front.thumbRequests().filter((p) => p === thumbPath(5, 2)).length, 1);
      const state = await readPage(page);
      assert.match(state.link[0], /&docid=5&archive=1$/);
    });
  });
});
