// What the page shows of the store's preparation at start, from the back end's status
// ({phase, step, steps, percent, text, needBytes}): a card over the page while it runs, a
// line that stays when a step waits for disk space or failed, nothing once it is ready.

export const PREPARING_HEADING = '正在升级本地数据…';

export function preparationCard(status) {
  if (!status || typeof status !== 'object') return null;
  const text = typeof status.text === 'string' ? status.text : '';
  if (status.phase === 'preparing') {
    const percent = Number.isFinite(status.percent) ? Math.min(100, Math.max(0, Math.floor(status.percent))) : 0;
    return { kind: 'progress', heading: PREPARING_HEADING, text, percent };
  }
  if ((status.phase === 'waiting-space' || status.phase === 'failed') && text) return { kind: 'notice', text };
  return null;
}
