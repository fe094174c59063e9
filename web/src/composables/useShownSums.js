// The store's sums of the months a view shows and compares, grouped as the view needs them:
// read again whenever those months or groups change, the last choice winning (an answer
// overtaken by a later choice is dropped). What stands is kept plain, replaced whole.
import { computed, ref, shallowRef } from 'vue';
import { applyAliasMap, viewSums, portalDate, cellRowSteps } from '../lib/sales.js';
import { failureText } from '../lib/failure.js';
import { nextTask, inSteps } from '../lib/timer.js';
import { useLastChoice } from './useLastChoice.js';

// Each step below is a task of its own: a reply of tens of thousands of cells is taken in
// one task, made rows in the next and shown in a third, so that none of them holds the
// page still for long (the window parses its replies on the page's own thread).

// `months()` the months to read, `by()` the groups, `customers()` the register (whose
// aliases name the rows' dealers); `across()`, where given and true, sums each group over
// those months together (rows without a month).
export function useShownSums({ months, by, customers, across = () => false }) {
  const rows = shallowRef([]);
  const invoices = shallowRef([]);
  const materials = shallowRef([]);
  const fetchStatus = shallowRef(new Map());
  // { months, reason } of the read that failed, or null
  const failure = shallowRef(null);
  // the key of what stands: its rows are shown only while it is the one asked for
  const readFor = ref(null);
  let asked = null;
  const choice = useLastChoice();
  const key = () => `${months().join(',')}|${by().join(',')}|${across() ? 'across' : 'by month'}`;

  function stand(k, sums, failed) {
    invoices.value = sums ? sums.bills : [];
    materials.value = sums ? sums.materials : [];
    fetchStatus.value = sums ? sums.status : new Map();
    rows.value = sums ? applyAliasMap(sums.rows, customers()) : [];
    failure.value = failed;
    readFor.value = k;
  }

  // Reads what is chosen now: the store's reply (a failure as one), or null when a later
  // choice took its place. `now`: ask at once (the view's opening read), not after the
  // pause a changing choice waits.
  async function read({ now = false } = {}) {
    const k = key();
    const list = months();
    const groups = by();
    const acrossMonths = across() || undefined;
    asked = k;
    if (!list.length) {
      choice.cancel();
      stand(k, null, null);
      return { ok: true };
    }
    const answer = await choice.choose(
      () => window.sales.viewSums({ periods: list, by: groups, today: portalDate(), acrossMonths }).catch((e) => ({ ok: false, error: failureText(e, '未知错误') })),
      { now },
    );
    if (answer.dropped) return null;
    const reply = answer.value;
    if (!reply || reply.ok !== true) {
      stand(k, null, { months: list, reason: failureText(reply, '未知错误') });
      return reply;
    }
    await nextTask();
    // a later choice asked meanwhile stands in its place
    if (asked !== k) return null;
    // sums sent as columns become rows a slice at a time
    let taken = reply;
    if (reply.cells && typeof reply.cells === 'object') {
      const data = await inSteps(cellRowSteps(reply.cells), () => asked === k);
      if (data === null) return null;
      taken = { ...reply, cells: null, data };
    }
    const sums = viewSums(taken);
    await nextTask();
    if (asked !== k) return null;
    stand(k, sums, null);
    return reply;
  }

  return {
    rows, invoices, materials, fetchStatus, failure, read, key,
    // whether the months or groups chosen differ from those last asked for
    changed: () => key() !== asked,
    // whether what stands was read for what is chosen now
    current: computed(() => readFor.value === key()),
  };
}
