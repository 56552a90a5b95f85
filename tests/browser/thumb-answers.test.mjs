// /thumb passes on whatever the DMS sends as a page image. An answer that
// is HTML with a script is shown as a document that runs nothing, opened by
// itself or framed by a page of the viewer's origin, while a real page
// image still loads there and a PDF still shows in Chromium's viewer.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, describe, test } from 'node:test';
import { dataDir, thumbPath, useStack } from './harness.mjs';

// What the page below writes, logs and posts once a script of it runs.
const ran = 'Skript lief';

// A page "image" that tries to run script in the ways a page can: an inline
// script and an event handler, each writing to the page, logging and
// posting to the page that frames it.
const scriptPage = `<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Köder</title></head><body>
<p id="bait">unverändert</p>
<script>
  document.getElementById('bait').textContent = '${ran}';
  console.log('${ran}');
  parent.postMessage('${ran}', '*');
</script>
<img src="/thumb?doc=0" onerror="console.log('${ran}: onerror'); parent.postMessage('${ran}: onerror', '*')">
</body></html>
`;

// A PDF of one page that reads "Seite 1", black on white.
function onePagePdf() {
  const content = 'BT /F1 24 Tf 20 100 Td (Seite 1) Tj ET';
  const objects = [
    '<< /Type /Catalog /Pages 2 0 R >>',
    '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R '
      + '/Resources << /Font << /F1 5 0 R >> >> >>',
    `<< /Length ${content.length} >>\nstream\n${content}\nendstream`,
    '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>',
  ];
  let pdf = '%PDF-1.4\n';
  const offsets = objects.map((object, i) => {
    const offset = pdf.length;
    pdf += `${i + 1} 0 obj\n${object}\nendobj\n`;
    return offset;
  });
  const xref = pdf.length;
  pdf += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const offset of offsets) pdf += `${String(offset).padStart(10, '0')} 00000 n \n`;
  pdf += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(pdf, 'latin1');
}

const docs = { script: 66, pdf: 67, image: 68 };

// The DMS's documents, in a directory of their own laid out as data/.
function writeDocuments() {
  const dir = mkdtempSync(join(tmpdir(), 'tarvik-thumb-answers-'));
  writeFileSync(join(dir, 'attributes.json'), JSON.stringify({ erp_belegnr: 'Erp BelegNr' }));
  writeFileSync(join(dir, 'script.html'), scriptPage);
  writeFileSync(join(dir, 'page.pdf'), onePagePdf());
  writeFileSync(join(dir, 'documents.json'), JSON.stringify([
    { id: docs.script, attributes: { erp_belegnr: 'HTML066' }, pages: ['script.html'] },
    { id: docs.pdf, attributes: { erp_belegnr: 'PDF067' }, pages: ['page.pdf'] },
    { id: docs.image, attributes: { erp_belegnr: 'RE068' }, pages: [join(dataDir, 're001-1.png')] },
  ]));
  return dir;
}

const documents = writeDocuments();
after(() => rmSync(documents, { recursive: true, force: true }));
const stack = useStack({ documents });

// The console messages of `page` and its frames that a script of the page
// above wrote; the browser's own reports of what it blocked do not count.
function scriptOutput(page) {
  const messages = [];
  page.on('console', (m) => messages.push(m));
  return () => messages.filter((m) => m.type() === 'log' || m.text().includes(ran)).map((m) => m.text());
}

// The script output of `output` (see scriptOutput) up to now, once all of
// it has arrived: a message that the test logs in `page` after the scripts
// could have run arrives after theirs. The page's documents must have
// loaded: their inline scripts and image handlers, had they run, have run.
async function outputSoFar(page, output) {
  const mark = `Prüfmarke ${Date.now()}`;
  await page.evaluate((text) => console.log(text), mark);
  const deadline = Date.now() + 5000;
  while (!output().includes(mark) && Date.now() < deadline) await page.waitForTimeout(25);
  assert.ok(output().includes(mark), 'the console marker never arrived');
  return output().filter((text) => text !== mark);
}

// The frames of `page` that show `path`, once there are `n` of them.
async function framesShowing(page, path, n) {
  const deadline = Date.now() + 5000;
  for (;;) {
    const frames = page.frames().filter((f) => f.url().endsWith(path));
    if (frames.length >= n || Date.now() > deadline) return frames;
    await page.waitForTimeout(25);
  }
}

// The shares of near-white and of dark pixels in a PNG screenshot, decoded
// in `decoder`, a page of the viewer's origin.
function tones(decoder, png) {
  return decoder.evaluate((base64) => new Promise((resolve, reject) => {
    const image = new Image();
    image.onload = () => {
      const canvas = document.createElement('canvas');
      canvas.width = image.width;
      canvas.height = image.height;
      const context = canvas.getContext('2d');
      context.drawImage(image, 0, 0);
      const pixels = context.getImageData(0, 0, canvas.width, canvas.height).data;
      let white = 0;
      let dark = 0;
      for (let i = 0; i < pixels.length; i += 4) {
        const [r, g, b] = [pixels[i], pixels[i + 1], pixels[i + 2]];
        if (r > 240 && g > 240 && b > 240) white++;
        if (r < 100 && g < 100 && b < 100) dark++;
      }
      const all = pixels.length / 4;
      resolve({ white: white / all, dark: dark / all });
    };
    image.onerror = () => reject(new Error('screenshot not decodable'));
    image.src = `data:image/png;base64,${base64}`;
  }), png.toString('base64'));
}

// Waits until `shoot` shows a rendered PDF page: Chromium's viewer is dark
// around the page, and the page is white. Neither a blank document nor an
// empty viewer has both.
async function expectPdfShown(shoot, decoder, what) {
  const deadline = Date.now() + 10000;
  let seen;
  for (;;) {
    seen = await tones(decoder, await shoot());
    if (seen.white > 0.1 && seen.dark > 0.1) return;
    if (Date.now() > deadline) break;
    await decoder.waitForTimeout(100);
  }
  assert.fail(`${what}: no PDF page on screen (white ${seen.white}, dark ${seen.dark})`);
}

describe('/thumb answers that are not images', () => {
  test('HTML with a script, opened directly, shows and runs nothing', async () => {
    const path = thumbPath(docs.script, 1);
    await stack.open('/', async (page) => {
      const output = scriptOutput(page);
      const answer = await page.goto(stack.front.url(path));
      // The sniffed type stays: the browser parses the page, but runs none of it.
      assert.equal(answer.headers()['content-type'], 'text/html; charset=utf-8');
      assert.equal(await page.locator('#bait').textContent(), 'unverändert');
      // goto() waited for the load event, which follows the inline script
      // and the image's error event.
      assert.deepEqual(await outputSoFar(page, output), []);
    });
  });

  test('HTML with a script, framed by a viewer page, runs nothing; a page image beside it loads', async () => {
    const path = thumbPath(docs.script, 1);
    await stack.open('/', async (page) => {
      const output = scriptOutput(page);
      await page.evaluate(({ framed, image }) => {
        window.received = [];
        window.addEventListener('message', (e) => window.received.push(String(e.data)));
        const frame = Object.assign(document.createElement('iframe'), { src: framed });
        const embed = Object.assign(document.createElement('embed'), { src: framed, type: 'text/html' });
        const img = Object.assign(document.createElement('img'), { id: 'real', src: image });
        document.body.append(frame, embed, img);
      }, { framed: path, image: thumbPath(docs.image, 1) });

      const frames = await framesShowing(page, path, 2);
      assert.equal(frames.length, 2, 'the iframe and the embed each show the answer');
      for (const frame of frames) assert.equal(await frame.locator('#bait').textContent(), 'unverändert');
      await page.waitForFunction(() => document.getElementById('real').complete);
      assert.ok(await page.$eval('#real', (img) => img.naturalWidth > 0), 'the page image did not load');
      for (const frame of frames) await frame.waitForLoadState('load');
      // A message posted now is delivered after any that the frames posted.
      const mark = 'Prüfmarke';
      await page.evaluate((text) => window.postMessage(text, '*'), mark);
      await page.waitForFunction((text) => window.received.includes(text), mark);
      assert.deepEqual(await page.evaluate(() => window.received), [mark]);
      assert.deepEqual(await outputSoFar(page, output), []);
    });
  });

  test('a PDF shows in Chromium\'s viewer, framed by a viewer page and opened directly', async () => {
    const path = thumbPath(docs.pdf, 1);
    await stack.open('/', async (page) => {
      const decoder = await page.context().newPage();
      await decoder.goto(stack.front.url('/'));
      await page.evaluate((framed) => {
        const frame = Object.assign(document.createElement('iframe'), { src: framed, width: 300, height: 300 });
        const embed = Object.assign(document.createElement('embed'),
          { src: framed, type: 'application/pdf', width: 300, height: 300 });
        document.body.append(frame, embed);
      }, path);
      for (const element of ['iframe', 'embed']) {
        await expectPdfShown(() => page.locator(element).screenshot(), decoder, element);
      }

      const answer = await page.goto(stack.front.url(path));
      assert.equal(answer.headers()['content-type'], 'application/pdf');
      await expectPdfShown(() => page.screenshot(), decoder, 'opened directly');
    });
  });
});
