// The main window with many files to review, in the real app: time to the first paint of the "To review" list, and
// scrolling it from end to end, with ROWS proposals against 10 in the same run (a list that draws only what is in
// view costs the same for both). Scrolling moves the list by a few rows each frame and measures the time between
// frames, against the frames of the same page left idle. Then Shift+ArrowDown from the first row to the last,
// through the rows not drawn, must select them all and end on the last one.
//
// Usage: node review_window_bench.mjs [ROWS] [LOADS]   (default 1000 rows, 5 loads). Needs ZENFOLD_APP or the
// build at build/dev, and Xvfb (the harness starts it).
import fs from 'node:fs';
import path from 'node:path';

import { makeHome, waitFor, withApp } from '../tests/e2e/harness.mjs';
import { placeLibrary, placeModel, readConfig, configPath } from '../tests/e2e/ui_helpers.mjs';

const rows = Number(process.argv[2] || 1000);
const loads = Number(process.argv[3] || 5);
const ROWS_PER_FRAME = 3;

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const quantile = (values, q) => [...values].sort((a, b) => a - b)[Math.min(values.length - 1, Math.floor(values.length * q))];

// A home whose review place holds `count` proposals, as the app writes them.
function homeWithProposals(count) {
  const home = makeHome(`review-window-${count}`);
  const place = { home: home.home, env: home.env, root: home.root };
  placeModel(place);
  const library = placeLibrary(place, ['Invoices', 'Work', 'Other']);
  // A model server of the user's (none listens there): the app starts no llama-server of its own, which would
  // load the placed model file and take the processor from the page being measured.
  const config = { ...readConfig(place), reviewBeforeFiling: true, inferenceUrl: 'http://127.0.0.1:9', inferenceModel: 'none' };
  fs.writeFileSync(configPath(place), JSON.stringify(config));
  const review = path.join(library, '.tmp', '.review');
  for (let i = 0; i < count; i++) {
    const id = `bench${String(i).padStart(6, '0')}`;
    const folder = path.join(review, id);
    fs.mkdirSync(folder, { recursive: true });
    const name = `scanned document ${i}.pdf`;
    fs.writeFileSync(path.join(folder, name), `document ${i}`);
    const stat = fs.statSync(path.join(folder, name), { bigint: true });
    const proposal = {
      id,
      name,
      category: ['Invoices', 'Work', 'Other'][i % 3],
      decided_by: i % 2 ? 'model' : 'rules',
      reason: i % 2 ? null : 'The name has the word "invoice"',
      summary: null,
      origin: null,
      duplicate_of: null,
      proposed_name: null,
      since: 1700000000 + i,
      size: Number(stat.size),
      mtime_ns: Number(stat.mtimeNs),
    };
    fs.writeFileSync(path.join(folder, 'proposal.json'), JSON.stringify(proposal), { mode: 0o600 });
  }
  return place;
}

// Reloads the page and times, from the start of its navigation, the first frame painted with the list's rows. An
// observer of the page's changes notes when the rows come; it is put in as soon as the new page runs scripts, which
// is before the rows come (they wait for a call to the back end). A page whose rows came first counts the time it
// was seen, and is said so.
const firstPaint = async (driver) => {
  await driver.executeScript('window.benchOld = true; location.reload();');
  return waitFor(
    () =>
      driver.executeScript(`
        if (window.benchOld || !document.documentElement) return null;
        if (window.benchPaint !== undefined) return window.benchPaint;
        const stamp = (late) => requestAnimationFrame(() => { window.benchPaint = { ms: performance.now(), late }; });
        const rows = () => document.querySelector('#to-review .review-row');
        if (!window.benchWatching) {
          window.benchWatching = true;
          if (rows()) { stamp(true); return null; }
          const observer = new MutationObserver(() => {
            if (rows()) { observer.disconnect(); stamp(false); }
          });
          observer.observe(document.documentElement, { childList: true, subtree: true });
        }
        return null;`),
    { what: 'the list to be painted', timeoutMs: 60000, intervalMs: 2 },
  );
};

// The frame times of the page while the list scrolls from end to end, and while it is left idle as long.
const scrollFrames = (driver) =>
  driver.executeAsyncScript(
    `const [step, done] = arguments;
     const list = document.querySelector('#to-review .review-list');
     const frames = (count, each) => new Promise((resolve) => {
       const times = [];
       let last = performance.now();
       const tick = (now) => {
         times.push(now - last);
         last = now;
         if (times.length >= count) return resolve(times);
         each?.();
         requestAnimationFrame(tick);
       };
       each?.();
       requestAnimationFrame(tick);
     });
     (async () => {
       list.scrollTop = 0;
       await frames(10);
       const rowHeight = document.querySelector('#to-review .review-row').offsetHeight;
       const end = list.scrollHeight - list.clientHeight;
       const count = Math.ceil(end / (rowHeight * step));
       const start = performance.now();
       const scrolling = await frames(count, () => { list.scrollTop = Math.min(end, list.scrollTop + rowHeight * step); });
       const total = performance.now() - start;
       const lastRow = [...list.querySelectorAll('.review-row')].pop()?.textContent ?? '';
       const idle = await frames(count);
       done({ scrolling, idle, total, lastRow, drawn: list.querySelectorAll('.review-row').length });
     })().catch((error) => done({ error: String(error) }));`,
    ROWS_PER_FRAME,
  );

// Shift+ArrowDown from the first row to the last, one key a frame, as a user holding the keys would.
const selectByKeyboard = (driver) =>
  driver.executeAsyncScript(`
    const done = arguments[0];
    const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));
    (async () => {
      const list = document.querySelector('#to-review .review-list');
      list.scrollTop = 0;
      await frame(); await frame();
      document.querySelector('#to-review .review-row .review-name').focus();
      const count = Number(/\\((\\d+)\\)/.exec(document.querySelector('#file-all').textContent)[1]);
      const start = performance.now();
      for (let i = 1; i < count; i++) {
        document.activeElement.dispatchEvent(
          new KeyboardEvent('keydown', { key: 'ArrowDown', shiftKey: true, bubbles: true, cancelable: true }));
        await frame(); await frame();
      }
      const total = performance.now() - start;
      done({
        total, count,
        selected: document.querySelector('#file-selected option').textContent,
        focused: document.activeElement.closest('.review-row')?.dataset.id ?? null,
        lastId: [...list.querySelectorAll('.review-row')].pop()?.dataset.id ?? null,
      });
    })().catch((error) => done({ error: String(error) }));`);

async function measure(count) {
  const place = homeWithProposals(count);
  return withApp(
    `review-window-${count}`,
    async ({ driver }) => {
      // Holding the keys through a thousand rows takes a couple of thousand frames.
      await driver.manage().setTimeouts({ script: 600000 });
      await waitFor(() => driver.executeScript('return !!document.querySelector("#to-review .review-row")'), {
        what: 'the list',
        timeoutMs: 60000,
      });
      await firstPaint(driver); // warm-up
      const paints = [];
      let late = 0;
      for (let i = 0; i < loads; i++) {
        const paint = await firstPaint(driver);
        paints.push(paint.ms);
        late += paint.late ? 1 : 0;
      }
      // The list's call through the bridge, as the page makes it.
      const calls = await driver.executeAsyncScript(`
        const done = arguments[0];
        (async () => {
          const times = [];
          for (let i = 0; i < 7; i++) {
            const start = performance.now();
            await window.__ZENFOLD__.invoke('list_proposals', {});
            times.push(performance.now() - start);
          }
          done(times);
        })().catch((error) => done([String(error)]));`);
      const scroll = await scrollFrames(driver);
      if (scroll.error) throw new Error(scroll.error);
      const keys = count === rows ? await selectByKeyboard(driver) : null;
      if (keys?.error) throw new Error(keys.error);
      return { paints, late, calls, scroll, keys };
    },
    { home: place },
  );
}

const small = await measure(10);
const large = await measure(rows);
const paintSmall = median(small.paints);
const paintLarge = median(large.paints);
console.log(`"To review" with ${rows} proposals against 10, medians of ${loads} page loads`);
console.log(
  `  first paint of the list after a reload: ${paintLarge.toFixed(0)} ms, with 10: ${paintSmall.toFixed(0)} ms, ` +
    `ratio ${(paintLarge / paintSmall).toFixed(2)}` +
    (small.late + large.late > 0 ? ` (${small.late + large.late} loads had their rows before the observer)` : ''),
);
console.log(
  `  list_proposals through the bridge: ${median(large.calls).toFixed(0)} ms, with 10: ` +
    `${median(small.calls).toFixed(0)} ms`,
);
const { scrolling, idle, total, drawn } = large.scroll;
console.log(
  `  scrolling end to end (${scrolling.length} frames, ${ROWS_PER_FRAME} rows a frame): ${total.toFixed(0)} ms; ` +
    `frame median ${median(scrolling).toFixed(1)} ms, p95 ${quantile(scrolling, 0.95).toFixed(1)} ms, ` +
    `max ${Math.max(...scrolling).toFixed(1)} ms`,
);
console.log(
  `  idle frames: median ${median(idle).toFixed(1)} ms, p95 ${quantile(idle, 0.95).toFixed(1)} ms; ` +
    `scrolling p95 / idle p95: ${(quantile(scrolling, 0.95) / quantile(idle, 0.95)).toFixed(2)}; ` +
    `rows in the page: ${drawn}`,
);
const keys = large.keys;
const allSelected = keys.selected === `File selected (${keys.count}) into…` && keys.focused === keys.lastId;
console.log(
  `  Shift+ArrowDown through ${keys.count} rows: ${(keys.total / (keys.count - 1)).toFixed(1)} ms a key (2 frames); ` +
    `"${keys.selected}", focus on the last row: ${keys.focused === keys.lastId ? 'yes' : 'NO'}`,
);
if (!allSelected || !large.scroll.lastRow.includes(`scanned document ${rows - 1}.pdf`)) {
  console.error('the keyboard selection or the scroll did not reach the last row');
  process.exit(1);
}
