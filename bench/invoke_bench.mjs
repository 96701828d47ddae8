// Round-trip time of a small invoke from the page through the bridge and back, measured inside the page (the
// WebDriver session only starts the loop and collects the figures). WebKit coarsens performance.now() to a
// millisecond, so the calls are timed in batches of 20 one after another; the figure is the median over batches
// of the time per call. Usage: node invoke_bench.mjs [CALLS].
import { withApp } from '../tests/e2e/harness.mjs';

const calls = Number(process.argv[2] || 1000);

await withApp('invoke-bench', async ({ driver }) => {
  const measure = (name, args) =>
    driver.executeAsyncScript(
      `const [name, args, calls, done] = arguments;
       (async () => {
         const times = [];
         const batch = 20;
         for (let i = 0; i < 50; i++) await window.__ZENFOLD__.invoke(name, args);
         for (let i = 0; i < calls / batch; i++) {
           const start = performance.now();
           for (let j = 0; j < batch; j++) await window.__ZENFOLD__.invoke(name, args);
           times.push((performance.now() - start) / batch);
         }
         times.sort((a, b) => a - b);
         done({ median: times[Math.floor(times.length / 2)], p95: times[Math.floor(times.length * 0.95)] });
       })().catch((error) => done({ error: String(error) }));`,
      name,
      args,
      calls,
    );
  for (const [name, args] of [
    ['shell:app_info', {}],
    ['directory_exists', { path: '/' }],
    ['is_model_installed', {}],
  ]) {
    const result = await measure(name, args);
    if (result.error) {
      throw new Error(`${name}: ${result.error}`);
    }
    console.log(
      `invoke round trip, ${name} (${calls} calls): median ${result.median.toFixed(3)} ms per call, ` +
        `p95 of batches ${result.p95.toFixed(3)} ms`,
    );
  }
}, {});
