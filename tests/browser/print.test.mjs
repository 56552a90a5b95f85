// Printing the viewer page: the heading and every page of the shown
// document, one to a sheet, without bars, tabs or link icons; afterwards the
// page is as it was. On the demo data.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { thumbPath, useStack } from './harness.mjs';
import { expectPage, settle } from './viewer-page.mjs';

const stack = useStack({ demo: true });

const distinct = (paths) => [...new Set(paths)].sort();

// Sheets and embedded images of a PDF as Chromium writes it: its page and
// image objects stand in the file uncompressed.
function pdfContents(pdf) {
  const text = pdf.toString('latin1');
  return {
    sheets: (text.match(/\/Type\s*\/Page\b/g) || []).length,
    images: (text.match(/\/Subtype\s*\/Image\b/g) || []).length,
  };
}

// The page as the print lays it out, with the print events sent by hand:
// the images shown, as "embedded" or their /thumb path, and the bars,
// tabs and link icons that are laid out at all.
async function printLayout(page, expectedImages) {
  await page.evaluate(() => window.dispatchEvent(new Event('beforeprint')));
  await page.emulateMedia({ media: 'print' });
  const read = () => page.evaluate(() => {
    const laidOut = (el) => el.getClientRects().length > 0;
    return {
      heading: [...document.querySelectorAll('h3')].filter(laidOut).map((h) => h.textContent),
      images: [...document.images].filter((i) => laidOut(i) && i.complete && i.naturalWidth > 0)
        .map((i) => (i.src.startsWith('data:') ? 'embedded' : i.getAttribute('src'))),
      controls: [...document.querySelectorAll('.navbar, .tabs, .open')].filter(laidOut).length,
    };
  });
  // The pages load one after another; wait for as many as expected, then
  // a little longer for any page too many.
  const deadline = Date.now() + 5000;
  while ((await read()).images.length < expectedImages && Date.now() < deadline) await page.waitForTimeout(25);
  await settle(page);
  const layout = await read();
  await page.emulateMedia({ media: null });
  await page.evaluate(() => window.dispatchEvent(new Event('afterprint')));
  return layout;
}

describe('printing', () => {
  const invoice = '/?Erp+BelegNr=RE001';
  const atStart = { label: 'Seite 1', prev: 'disabled', next: 'enabled', shown: 'embedded' };
  const press = (key) => (page) => page.keyboard.press(key);
  const cases = [
    {
      name: 'a three-page invoice whose last page is not known yet',
      query: invoice,
      steps: [],
      shows: atStart,
      heading: 'Tarvik>Erp BelegNr=RE001',
      pages: ['embedded', thumbPath(1001, 2), thumbPath(1001, 3)],
      // The pages are loaded up to the first that fails.
      requested: [thumbPath(1001, 3), thumbPath(1001, 4)],
    },
    {
      name: 'the same invoice after paging to its end and back',
      query: invoice,
      steps: [press('ArrowRight'), press('ArrowRight'), press('ArrowLeft')],
      shows: { label: 'Seite 2 / 3', prev: 'enabled', next: 'enabled', shown: thumbPath(1001, 2) },
      heading: 'Tarvik>Erp BelegNr=RE001',
      pages: ['embedded', thumbPath(1001, 2), thumbPath(1001, 3)],
      requested: [],
    },
    {
      name: 'the second of three hits, a delivery note of two pages',
      query: '/?Lieferant=M%C3%BCller+GmbH',
      steps: [(page) => page.click('.tab >> text="Beleg 2"')],
      shows: { label: 'Seite 1', prev: 'disabled', next: 'enabled', shown: thumbPath(1002, 1), active: 'Beleg 2' },
      heading: 'Tarvik>Lieferant=Müller GmbH',
      pages: [thumbPath(1002, 1), thumbPath(1002, 2)],
      requested: [thumbPath(1002, 3)],
    },
    {
      name: 'a single-page JPEG scan',
      query: '/?Belegart=Kassenbon',
      steps: [],
      shows: { label: 'Seite 1', prev: 'disabled', next: 'disabled', shown: 'embedded', active: 'Beleg 1' },
      heading: 'Tarvik>Belegart=Kassenbon',
      pages: ['embedded'],
      requested: [],
    },
  ];
  for (const { name, query, steps, shows, heading, pages, requested } of cases) {
    test(name, async () => {
      const { front } = stack;
      await stack.open(query, async (page) => {
        for (const step of steps) {
          await step(page);
          await settle(page);
        }
        await expectPage(page, shows);
        await settle(page);

        const loaded = front.thumbRequests();
        const pdf = await page.pdf();
        assert.deepEqual(pdfContents(pdf), { sheets: pages.length, images: pages.length });
        // New requests only for pages not loaded before; a page loaded
        // before may be asked again (the cache answers it), but nothing
        // else: not the embedded page, nor one beyond a known last page.
        const during = distinct(front.thumbRequests().slice(loaded.length));
        assert.deepEqual(during.filter((p) => !loaded.includes(p)), requested);
        assert.deepEqual(during.filter((p) => !pages.includes(p) && !requested.includes(p)), []);
        // Afterwards the page is as before.
        await expectPage(page, shows);
        assert.equal(await page.locator('.print-pages').count(), 0);

        assert.deepEqual(await printLayout(page, pages.length), { heading: [heading], images: pages, controls: 0 });
        await expectPage(page, shows);
      });
    });
  }
});
