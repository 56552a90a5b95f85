// The viewer page under signed links: the page's script adds the link's
// expiry and each document's credential to its /thumb addresses, so that
// paging, probing for the last page, tabs, zoom and printing work as
// without signed links, and /thumb never refuses the page's own requests.
import assert from 'node:assert/strict';
import { createHmac } from 'node:crypto';
import { describe, test } from 'node:test';
import { thumbPath, useStack } from './harness.mjs';
import { expectPage, settle } from './viewer-page.mjs';

const linkKey = 'browser-link-key-1';
const stack = useStack({ linkKeys: `${linkKey}, browser-link-key-0` });

const mac = (text) => createHmac('sha256', linkKey).update(text).digest('base64url');

// A signed viewer path for `query`, valid for ten minutes, signed here as an
// ERP would, apart from the viewer's code.
function signedPath(query, exp) {
  const text = `${query}&exp=${exp}`;
  return `/?${text}&sig=${mac(text)}`;
}

// The /thumb path the page's script should ask for: the credential is the
// HMAC of "thumb", the document and the expiry.
function signedThumb(doc, page, exp) {
  return `${thumbPath(doc, page)}&exp=${exp}&cred=${mac(`thumb\n${doc}\n${exp}`)}`;
}

const soon = () => Math.floor(Date.now() / 1000) + 600;

// Records the status of every /thumb answer the tab receives, by path.
function recordThumbAnswers(page) {
  const statuses = [];
  page.on('response', (response) => {
    const url = new URL(response.url());
    if (url.pathname === '/thumb') statuses.push([url.pathname + url.search, response.status()]);
  });
  return statuses;
}

describe('signed links', () => {
  test('paging and probing for the last page send each document\'s credential', async () => {
    const { front } = stack;
    const exp = soon();
    // 77 has three pages (data/documents.json).
    await stack.open(signedPath('Erp+BelegNr=RE003', exp), async (page) => {
      const answers = recordThumbAnswers(page);
      await expectPage(page, { label: 'Seite 1', prev: 'disabled', next: 'enabled', shown: 'embedded' });
      await page.keyboard.press('ArrowRight');
      await expectPage(page, { label: 'Seite 2', prev: 'enabled', next: 'enabled', shown: signedThumb(77, 2, exp) });
      await page.keyboard.press('ArrowRight');
      await expectPage(page, { label: 'Seite 3 / 3', prev: 'enabled', next: 'disabled', shown: signedThumb(77, 3, exp) });
      await page.keyboard.press('ArrowLeft');
      await expectPage(page, { label: 'Seite 2 / 3', prev: 'enabled', next: 'enabled', shown: signedThumb(77, 2, exp) });
      await settle(page);
      for (const path of front.thumbRequests()) {
        assert.match(path, new RegExp(`&exp=${exp}&cred=[-_A-Za-z0-9]{43}$`), path);
      }
      // The probe beyond the last page meets the DMS's 404, never a refusal.
      assert.deepEqual(answers.filter(([, status]) => status !== 200),
        [[signedThumb(77, 4, exp), 404]]);
    });
  });

  test('tabs switch documents with their own credentials', async () => {
    const exp = soon();
    await stack.open(signedPath('Erp+Kunde=K100', exp), async (page) => {
      const answers = recordThumbAnswers(page);
      await expectPage(page,
        { label: 'Seite 1', prev: 'disabled', next: 'enabled', shown: 'embedded', active: 'Beleg 1' });
      await page.click('.tab >> text="Beleg 2"');
      await expectPage(page,
        { label: 'Seite 1', prev: 'disabled', next: 'enabled', shown: signedThumb(23, 1, exp), active: 'Beleg 2' });
      await page.click('.tab >> text="Beleg 3"');
      await expectPage(page,
        { label: 'Seite 1', prev: 'disabled', next: 'disabled', shown: signedThumb(5, 1, exp), active: 'Beleg 3' });
      await page.keyboard.press('ArrowRight');
      await page.click('.tab >> text="Beleg 1"');
      await page.keyboard.press('ArrowRight');
      await expectPage(page,
        { label: 'Seite 2 / 2', prev: 'enabled', next: 'disabled', shown: signedThumb(17, 2, exp), active: 'Beleg 1' });
      await settle(page);
      assert.deepEqual(answers.filter(([, status]) => status === 403), []);
    });
  });

  test('zoom and printing work on a signed page', async () => {
    const exp = soon();
    await stack.open(signedPath('Erp+BelegNr=RE003', exp), async (page) => {
      await expectPage(page, { label: 'Seite 1', prev: 'disabled', next: 'enabled', shown: 'embedded' });
      await page.click('#pg');
      assert.equal(await page.$eval('#view', (v) => v.classList.contains('zoomed')), true);
      await page.keyboard.press('-');
      assert.equal(await page.$eval('#view', (v) => v.classList.contains('zoomed')), false);

      await page.evaluate(() => window.dispatchEvent(new Event('beforeprint')));
      const printed = () => page.$$eval('.print-pages img', (imgs) => imgs
        .filter((i) => i.complete && i.naturalWidth > 0)
        .map((i) => (i.src.startsWith('data:') ? 'embedded' : i.getAttribute('src'))));
      const deadline = Date.now() + 5000;
      while ((await printed()).length < 3 && Date.now() < deadline) await page.waitForTimeout(25);
      await settle(page);
      assert.deepEqual(await printed(),
        ['embedded', signedThumb(77, 2, exp), signedThumb(77, 3, exp)]);
      await page.evaluate(() => window.dispatchEvent(new Event('afterprint')));
    });
  });

  test('a link without signature gets the refusal text and no page', async () => {
    const { front } = stack;
    await stack.open('/?Erp+BelegNr=RE003', async (page) => {
      assert.equal((await page.textContent('body')).trim(), 'Link ungültig oder abgelaufen.');
      assert.equal(await page.locator('#view').count(), 0);
      assert.deepEqual(front.thumbRequests(), []);
    });
  });
});
