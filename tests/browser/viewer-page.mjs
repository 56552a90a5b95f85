// Reading the viewer page as a user sees it, for the tests.
import assert from 'node:assert/strict';

// What the page shows now. Both navigation bars must agree; `shown` is
// "embedded" for the page image the server put into the page, else the
// /thumb path of the image on screen.
export async function readPage(page) {
  return page.evaluate(() => {
    const texts = (sel) => [...document.querySelectorAll(sel)].map((e) => e.textContent);
    const disabled = (sel) => [...document.querySelectorAll(sel)].map((e) => e.disabled);
    const img = document.getElementById('pg');
    const src = img.getAttribute('src');
    const links = [...document.querySelectorAll('.open')];
    return {
      label: texts('.lbl'),
      prevDisabled: disabled('.prev'),
      nextDisabled: disabled('.next'),
      shown: src.startsWith('data:') ? 'embedded' : src,
      loaded: img.complete && img.naturalWidth > 0,
      link: links.map((a) => a.getAttribute('href')),
      linkVisible: links.map((a) => getComputedStyle(a).display !== 'none'),
      activeTabs: [...document.querySelectorAll('.tab.active')].map((t) => t.textContent),
      barsShown: [...document.querySelectorAll('.navbar')].map((b) => getComputedStyle(b).display),
    };
  });
}

// The essentials of readPage as one flat record, for comparisons.
export function summary(state) {
  const one = (list, name) => {
    assert.equal(new Set(list).size, 1, `${name} differs between the bars: ${list}`);
    return list[0];
  };
  return {
    label: one(state.label, 'label'),
    prev: one(state.prevDisabled, 'prev') ? 'disabled' : 'enabled',
    next: one(state.nextDisabled, 'next') ? 'disabled' : 'enabled',
    shown: state.shown,
    ...(state.activeTabs.length ? { active: state.activeTabs.join(',') } : {}),
  };
}

// Waits until the page shows `expected` (a summary) with its image loaded,
// then asserts it, so that a failure names what the page shows instead.
export async function expectPage(page, expected, timeoutMs = 5000) {
  const deadline = Date.now() + timeoutMs;
  let state;
  for (;;) {
    state = await readPage(page);
    const shows = summary(state);
    if (state.loaded && isDeepEqual(shows, expected)) return state;
    if (Date.now() > deadline) break;
    await page.waitForTimeout(25);
  }
  assert.deepEqual(summary(state), expected);
  assert.ok(state.loaded, `image not loaded: ${state.shown}`);
  return state;
}

function isDeepEqual(a, b) {
  try {
    assert.deepEqual(a, b);
    return true;
  } catch {
    return false;
  }
}

// Runs in every document of a tab before its own scripts: keeps the image
// elements whose loading has started (by setting src) and not yet ended. A
// load ends with its load or error event, after the page's own handlers of
// it and the promise callbacks they resolve, since this listener is added
// after them; so an element leaves the set once the page has reacted.
function trackImageLoads() {
  const loading = new Set();
  window.imagesLoading = loading;
  const src = Object.getOwnPropertyDescriptor(HTMLImageElement.prototype, 'src');
  const watched = new WeakSet();
  Object.defineProperty(HTMLImageElement.prototype, 'src', {
    ...src,
    set(value) {
      if (!watched.has(this)) {
        watched.add(this);
        const ended = () => loading.delete(this);
        this.addEventListener('load', ended);
        this.addEventListener('error', ended);
      }
      loading.add(this);
      src.set.call(this, value);
    },
  });
}

// Waits until every image that the page has started loading has loaded or
// failed and the page script has reacted to it: then what an answer the
// browser received or a step of the user can change has changed. An image
// whose answer the front holds keeps this waiting.
export async function settle(page, timeoutMs = 10000) {
  try {
    await page.waitForFunction(() => window.imagesLoading.size === 0, null, { timeout: timeoutMs });
  } catch {
    const still = await page.evaluate(() => [...window.imagesLoading].map((img) => img.src));
    assert.fail(`images still loading after ${timeoutMs} ms: ${still.join(', ')}`);
  }
}

// Resolves once the browser has received the whole answer to `path` (or
// given up on it). Register before the answer can arrive.
export function answered(page, path) {
  return new Promise((resolve) => {
    const done = (request) => {
      const url = new URL(request.url());
      if (url.pathname + url.search !== path) return;
      page.off('requestfinished', done);
      page.off('requestfailed', done);
      resolve();
    };
    page.on('requestfinished', done);
    page.on('requestfailed', done);
  });
}

// Opens `url` in a new tab with its own cache, runs `body` with the tab and
// fails when a script error happened on the tab meanwhile.
export async function withViewer(browser, url, body, viewport = { width: 640, height: 480 }) {
  const context = await browser.newContext({ viewport });
  try {
    context.setDefaultTimeout(10000);
    await context.addInitScript(trackImageLoads);
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (err) => errors.push(err.message));
    await page.goto(url, { waitUntil: 'domcontentloaded' });
    await body(page);
    assert.deepEqual(errors, [], 'script errors on the page');
  } finally {
    await context.close();
  }
}
