// A chosen table file read in a worker of its own (see tableWorker.js): `kind`
// 'credentialRecords' answers the credentials import's { rows, leftOut } of the file,
// 'seriesItems' the product series' items. The rows arrive in slices, each taken in as a
// task of its own.
import { readFailureText } from './table.js';

export function readTableOffThread(kind, name, bytes) {
  return new Promise((resolve, reject) => {
    let worker;
    try {
      worker = new Worker(new URL('./tableWorker.js', import.meta.url), { type: 'module' });
    } catch (e) {
      reject(new Error(`无法开始读取文件：${readFailureText(e)}`));
      return;
    }
    const rows = [];
    worker.onmessage = ({ data }) => {
      if (data && Array.isArray(data.slice)) {
        for (const row of data.slice) rows.push(row);
        return;
      }
      worker.terminate();
      if (data && data.ok) resolve(data.rest ? { ...data.rest, rows } : rows);
      else reject(new Error(data && data.message ? data.message : '读取文件失败'));
    };
    // The worker itself failed (out of memory, a script that did not load): said in
    // Chinese, the engine's own words left out.
    worker.onerror = () => {
      worker.terminate();
      reject(new Error('读取文件失败：读取线程意外停止（文件可能过大或已损坏）'));
    };
    worker.postMessage({ kind, name, bytes });
  });
}
