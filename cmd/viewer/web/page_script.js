// Paging and tabs of the viewer page. Whether a page exists is learnt only by
// loading it from /thumb as an image. The page image embedded by the server
// is never requested again. Runs once and defines no global names.
//
// The markup before this script is fixed. What the page needs beyond it for
// screen readers, the keyboard, small frames and printing is added here:
// names, roles and landmarks, a style sheet of its own, a zoom toggle and a
// block of pages that only the print shows.
// Lines marked as this one are kept only in the script of a page served // [signed links]
// under a signed link; embed_texts.cmake drops them for every other page. // [signed links]
(function () {
  'use strict';
  const view = document.getElementById('view');
  if (!view) return;
  const data = view.dataset;
  const height = Number(data.height);
  const linkHost = data.linkhost || '';
  const linkPort = data.linkport || '';
  const archive = data.archive || '1';
  // With signed links, /thumb wants the link's expiry and the document's // [signed links]
  // credential, given as "doc:credential doc:credential". // [signed links]
  const expiry = data.exp; // [signed links]
  const credentials = new Map((data.creds || '').split(' ').map((pair) => pair.split(':'))); // [signed links]
  let doc = Number(data.doc); // the document shown now
  if (!doc) return; // 0 or not a number

  // The server embeds page 1 of the initial document unless data-page
  // names another page.
  const initialDoc = doc;
  const firstPage = Number(data.page) > 1 ? Number(data.page) : 1;

  const img = document.getElementById('pg');
  const firstSrc = img.src;
  const heading = document.querySelector('h3');
  const bars = document.querySelectorAll('.navbar');
  const labels = document.querySelectorAll('.lbl');
  const prevs = document.querySelectorAll('.prev');
  const nexts = document.querySelectorAll('.next');
  const links = document.querySelectorAll('.open');
  const tabBar = document.querySelector('.tabs');
  const tabs = document.querySelectorAll('.tab');

  // Per document: cur, the page shown (or shown last); max, its last page,
  // 0 while unknown.
  const state = new Map();
  function st(d) {
    if (!state.has(d)) state.set(d, { cur: d === initialDoc ? firstPage : 1, max: 0 });
    return state.get(d);
  }

  // Counts the user's steps (paging and switching), so that a forward step
  // whose probe answers late is dropped when the user has moved on.
  let steps = 0;

  function thumb(d, p) {
    const credential = credentials.get(String(d)); // [signed links]
    if (credential) return '/thumb?doc=' + d + '&page=' + p + '&height=' + height + '&exp=' + expiry + '&cred=' + credential; // [signed links]
    return '/thumb?doc=' + d + '&page=' + p + '&height=' + height;
  }

  function pageSrc(d, p) {
    return d === initialDoc && p === firstPage ? firstSrc : thumb(d, p);
  }

  // Resolves to the loaded image element, or null when loading failed.
  function loadImage(src) {
    return new Promise((resolve) => {
      const image = new Image();
      image.onload = () => resolve(image);
      image.onerror = () => resolve(null);
      image.src = src;
    });
  }

  // Resolves to true when page p of document d loads as an image; any
  // failure counts as a missing page. The embedded page is known to exist.
  function probe(d, p) {
    if (d === initialDoc && p === firstPage) return Promise.resolve(true);
    return loadImage(thumb(d, p)).then(Boolean);
  }

  function moniker(d) {
    if (!linkHost || !linkPort) return '';
    return 'dms-link://' + linkHost + ':' + linkPort +
        '/openDoc?openmode=1&docid=' + d + '&archive=' + archive;
  }

  // The text alternative of a page image: "Beleg 2, Seite 1 von 3". The
  // number is the document's place among the hits, as on its tab.
  function pageName(d, p, max) {
    let place = 1;
    tabs.forEach((tab, i) => { if (Number(tab.dataset.doc) === d) place = i + 1; });
    return 'Beleg ' + place + ', Seite ' + p + (max ? ' von ' + max : '');
  }

  function paint() {
    const rec = st(doc);
    const label = 'Seite ' + rec.cur + (rec.max > 1 ? ' / ' + rec.max : '');
    const target = moniker(doc);
    const focused = document.activeElement;
    labels.forEach((lbl) => { lbl.textContent = label; });
    prevs.forEach((btn) => { btn.disabled = rec.cur <= 1; });
    nexts.forEach((btn) => { btn.disabled = rec.max > 0 && rec.cur >= rec.max; });
    links.forEach((a) => {
      a.setAttribute('href', target || '#');
      a.style.display = target ? '' : 'none';
    });
    tabs.forEach((tab) => {
      const shown = Number(tab.dataset.doc) === doc;
      tab.classList.toggle('active', shown);
      tab.setAttribute('aria-selected', String(shown));
    });
    img.alt = pageName(doc, rec.cur, rec.max);
    keepFocus(focused);
  }

  // A focused button that becomes disabled would drop the focus to the body,
  // and a keyboard user would have to find the bar again. The focus goes to
  // the other button of the top bar instead, or to the link icon.
  function keepFocus(focused) {
    const isPrev = [...prevs].includes(focused);
    const isNext = [...nexts].includes(focused);
    if (!(isPrev || isNext) || !focused.disabled) return;
    const other = isPrev ? nexts[0] : prevs[0];
    if (!other.disabled) other.focus();
    else if (links[0] && links[0].style.display !== 'none') links[0].focus();
  }

  // Page p of document d failed to load, so d ends at p - 1. The answer may
  // come late: it touches only d's record, and not when d's record has moved
  // to p or beyond meanwhile (then page p did load after all).
  function endsBefore(d, p) {
    const rec = st(d);
    if (!rec.max && rec.cur < p) rec.max = p - 1;
    paint();
  }

  function probeNext() {
    const d = doc;
    const p = st(d).cur + 1;
    if (st(d).max) return;
    probe(d, p).then((ok) => { if (ok) paint(); else endsBefore(d, p); });
  }

  function commit(p) {
    st(doc).cur = p;
    img.src = pageSrc(doc, p);
    paint();
    probeNext();
  }

  function goPrev() {
    steps++;
    if (st(doc).cur > 1) commit(st(doc).cur - 1);
  }

  // Nothing changes until the next page has loaded as an image.
  function goNext() {
    const step = ++steps;
    const d = doc;
    const rec = st(d);
    if (rec.max && rec.cur >= rec.max) return;
    const p = rec.cur + 1;
    probe(d, p).then((ok) => {
      if (!ok) endsBefore(d, p);
      else if (step === steps) commit(p);
    });
  }

  function switchTo(d) {
    if (d === doc) return;
    steps++;
    doc = d;
    img.src = pageSrc(d, st(d).cur);
    paint();
    probeNext();
  }

  // Zoom: the page image fitted to the frame, as the page shows it, or at its
  // natural size, for small print in a small frame. Only the style changes,
  // so nothing is loaded again. The window point (x, y) stays over the same
  // spot of the image.
  function zoom(on, x, y) {
    if (view.classList.contains('zoomed') === on) return;
    const share = (v) => (v >= 0 ? Math.min(v, 1) : 0); // also for NaN
    const before = img.getBoundingClientRect();
    const fx = share((x - before.left) / before.width);
    const fy = share((y - before.top) / before.height);
    view.classList.toggle('zoomed', on);
    const after = img.getBoundingClientRect();
    window.scrollBy(after.left + fx * after.width - x, after.top + fy * after.height - y);
  }

  // Printing: the heading and every page of the shown document, one to a
  // sheet, without bars and tabs. The pages go into a block that only the
  // print shows (see the style sheet below). They come from the URLs the
  // page uses anyway, so most come from the browser's cache; while the last
  // page is unknown, pages are loaded until one fails. Chromium waits for
  // images that beforeprint starts loading before it lays out the print.
  let printBlock = null;

  function preparePrint() {
    endPrint();
    printBlock = document.createElement('div');
    printBlock.className = 'print-pages';
    document.body.append(printBlock);
    document.documentElement.classList.add('printing');
    collectPages(printBlock, doc);
  }

  async function collectPages(block, d) {
    const rec = st(d);
    const pages = [];
    for (let p = 1; !rec.max || p <= rec.max; p++) {
      const page = await loadImage(pageSrc(d, p));
      if (!page || block !== printBlock) break;
      pages.push(page);
      block.append(page);
    }
    pages.forEach((page, i) => { page.alt = pageName(d, i + 1, pages.length); });
  }

  function endPrint() {
    if (printBlock) printBlock.remove();
    printBlock = null;
    document.documentElement.classList.remove('printing');
  }

  // Names, roles and landmarks. The bottom bar repeats the top one for the
  // eye only: it is hidden from the accessibility tree and the Tab order, so
  // a screen reader meets one pager and hears one live page label.
  function describePage() {
    document.documentElement.lang = 'de';
    // The heading and the tabs, which stand before the view, go into a
    // banner landmark; the view is the main one.
    const banner = document.createElement('header');
    view.before(banner);
    if (heading) {
      document.title = heading.textContent;
      heading.setAttribute('aria-level', '1'); // the page's only heading
      banner.append(heading);
    }
    if (tabBar) {
      tabBar.setAttribute('role', 'tablist');
      banner.append(tabBar);
    }
    view.setAttribute('role', 'main');
    tabs.forEach((tab) => {
      tab.setAttribute('role', 'tab');
      tab.setAttribute('aria-controls', view.id);
    });
    bars.forEach((bar) => {
      if (bar.classList.contains('bottom')) {
        bar.setAttribute('aria-hidden', 'true');
        bar.querySelectorAll('button, a').forEach((el) => { el.tabIndex = -1; });
      } else {
        bar.setAttribute('role', 'navigation');
        bar.querySelector('.lbl').setAttribute('role', 'status');
      }
    });
    prevs.forEach((btn) => {
      btn.setAttribute('aria-label', 'Vorherige Seite');
      btn.setAttribute('aria-keyshortcuts', 'ArrowLeft');
    });
    nexts.forEach((btn) => {
      btn.setAttribute('aria-label', 'Nächste Seite');
      btn.setAttribute('aria-keyshortcuts', 'ArrowRight');
    });
    links.forEach((a) => {
      a.setAttribute('aria-label', 'Im Tarvik-Client öffnen');
      a.querySelector('svg').setAttribute('aria-hidden', 'true');
    });
  }

  // Rules beyond the page's own style sheet, placed after it so that they
  // win ties: keyboard focus, zoom and the print.
  function addStyleSheet() {
    const style = document.createElement('style');
    style.textContent = `
      /* Keyboard focus in a bar shows it as the pointer does. */
      .navbar:has(:focus-visible) { opacity: 1; }
      .navbar:has(:focus-visible) .open { opacity: 0.8; }
      .navbar .open:focus-visible { opacity: 1; }

      .center-fit { cursor: zoom-in; }
      .imgbox.zoomed .center-fit { max-width: none; cursor: zoom-out; }

      @media screen {
        .print-pages { display: none; }
      }
      @media print {
        /* !important: the bars are shown by an inline style. */
        .navbar, .tabs { display: none !important; }
        .printing #view { display: none; }
        .print-pages img {
          display: block; max-width: 100%; max-height: 90vh; margin: 0 auto;
        }
        .print-pages img + img { break-before: page; }
      }`;
    document.body.append(style);
  }

  describePage();
  addStyleSheet();
  prevs.forEach((btn) => btn.addEventListener('click', goPrev));
  nexts.forEach((btn) => btn.addEventListener('click', goNext));
  tabs.forEach((tab) => tab.addEventListener('click', () => switchTo(Number(tab.dataset.doc))));
  img.addEventListener('click', (e) => zoom(!view.classList.contains('zoomed'), e.clientX, e.clientY));
  document.addEventListener('keydown', (e) => {
    if (e.key === 'ArrowLeft') goPrev();
    else if (e.key === 'ArrowRight') goNext();
    // With Ctrl, Alt or Meta, + and - belong to the browser's own zoom.
    else if ((e.key === '+' || e.key === '-') && !e.ctrlKey && !e.altKey && !e.metaKey) {
      zoom(e.key === '+', window.innerWidth / 2, window.innerHeight / 2);
    }
  });
  window.addEventListener('beforeprint', preparePrint);
  window.addEventListener('afterprint', endPrint);

  bars.forEach((bar) => { bar.style.display = 'flex'; });
  paint();
  nexts.forEach((btn) => { btn.disabled = true; }); // until a next page is confirmed
  probeNext();
})();
