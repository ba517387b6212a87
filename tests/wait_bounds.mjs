// How long the page tests and the e2e driver wait for what a loaded machine
// may delay before it counts as missing, as tests/wait_bounds.py does for
// the Python tests: QRV_TEST_TIME_SCALE (a number, 1 when unset) stretches
// every bound.
const text = (process.env.QRV_TEST_TIME_SCALE ?? "").trim();
const scale = text === "" ? 1 : Number(text);
if (!(scale > 0)) {
  throw new Error(`QRV_TEST_TIME_SCALE=${text}: give a number above 0, such as 2`);
}

// `ms` milliseconds, stretched.
export const bound = (ms) => Math.round(ms * scale);
