// Paging and tabs of the viewer page. Whether a page exists is learnt only by
// loading it from /thumb as an image. The page image embedded by the server
// is never requested again. Runs once and defines no global names.
(function () {
  'use strict';
  const view = document.getElementById('view');
  if (!view) return;
  const data = view.dataset;
  const height = Number(data.height);
  const linkHost = data.linkhost || '';
  const linkPort = data.linkport || '';
  const archive = data.archive || '1';
  let doc = Number(data.doc); // the document shown now
  if (!doc) return; // 0 or not a number

  // The server embeds page 1 of the initial document unless data-page
  // names another page.
  const initialDoc = doc;
  const firstPage = Number(data.page) > 1 ? Number(data.page) : 1;

  const img = document.getElementById('pg');
  const firstSrc = img.src;
  const bars = document.querySelectorAll('.navbar');
  const labels = document.querySelectorAll('.lbl');
  const prevs = document.querySelectorAll('.prev');
  const nexts = document.querySelectorAll('.next');
  const links = document.querySelectorAll('.open');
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
    return '/thumb?doc=' + d + '&page=' + p + '&height=' + height;
  }

  function pageSrc(d, p) {
    return d === initialDoc && p === firstPage ? firstSrc : thumb(d, p);
  }

  // Resolves to true when page p of document d loads as an image; any
  // failure counts as a missing page. The embedded page is known to exist.
  function probe(d, p) {
    if (d === initialDoc && p === firstPage) return Promise.resolve(true);
    return new Promise((resolve) => {
      const probeImg = new Image();
      probeImg.onload = () => resolve(true);
      probeImg.onerror = () => resolve(false);
      probeImg.src = thumb(d, p);
    });
  }

  function moniker(d) {
    if (!linkHost || !linkPort) return '';
    return 'dms-link://' + linkHost + ':' + linkPort +
        '/openDoc?openmode=1&docid=' + d + '&archive=' + archive;
  }

  function paint() {
    const rec = st(doc);
    const label = 'Seite ' + rec.cur + (rec.max > 1 ? ' / ' + rec.max : '');
    const target = moniker(doc);
    labels.forEach((lbl) => { lbl.textContent = label; });
    prevs.forEach((btn) => { btn.disabled = rec.cur <= 1; });
    nexts.forEach((btn) => { btn.disabled = rec.max > 0 && rec.cur >= rec.max; });
    links.forEach((a) => {
      a.setAttribute('href', target || '#');
      a.style.display = target ? '' : 'none';
    });
    tabs.forEach((tab) => { tab.classList.toggle('active', Number(tab.dataset.doc) === doc); });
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

  prevs.forEach((btn) => btn.addEventListener('click', goPrev));
  nexts.forEach((btn) => btn.addEventListener('click', goNext));
  tabs.forEach((tab) => tab.addEventListener('click', () => switchTo(Number(tab.dataset.doc))));
  document.addEventListener('keydown', (e) => {
    if (e.key === 'ArrowLeft') goPrev();
    else if (e.key === 'ArrowRight') goNext();
  });

  bars.forEach((bar) => { bar.style.display = 'flex'; });
  paint();
  nexts.forEach((btn) => { btn.disabled = true; }); // until a next page is confirmed
  probeNext();
})();
