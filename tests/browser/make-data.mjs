// Draws the page images of data/documents.json: one small PNG per page that
// names its document and page, so a screenshot shows which page is on screen.
// Run by hand after changing the sample documents: node make-data.mjs
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser } from './browser.mjs';

const dataDir = fileURLToPath(new URL('data', import.meta.url));
const documents = JSON.parse(readFileSync(join(dataDir, 'documents.json'), 'utf8'));

const browser = await launchBrowser();
const page = await browser.newPage({ viewport: { width: 200, height: 280 } });
for (const doc of documents) {
  for (const [index, file] of doc.pages.entries()) {
    const hue = (doc.id * 47 + index * 90) % 360;
    await page.setContent(`<body style="margin:0">
      <div style="width:200px;height:280px;box-sizing:border-box;padding:24px 16px;
        background:hsl(${hue} 60% 88%);font:bold 22px sans-serif;color:#222">
        Beleg ${doc.attributes.erp_belegnr}<br>Dokument ${doc.id}<br><br>
        <span style="font-size:40px">Seite ${index + 1}</span><br>von ${doc.pages.length}
      </div></body>`);
    await page.screenshot({ path: join(dataDir, file) });
  }
}
await browser.close();
