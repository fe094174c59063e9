// A chosen table file's rows, read in a worker of its own (see tableWorker.js): `kind`
// 'table' reads as readTableBytes does, 'credentials' as the credentials import does.
export function readTableOffThread(kind, name, bytes) {
  return new Promise((resolve, reject) => {
    let worker;
    try {
      worker = new Worker(new URL('./tableWorker.js', import.meta.url), { type: 'module' });
    } catch (e) {
      reject(new Error(`无法开始读取文件：${e && e.message ? e.message : e}`));
      return;
    }
    worker.onmessage = ({ data }) => {
      worker.terminate();
      if (data && data.ok) resolve(data.rows);
      else reject(new Error(data && data.message ? data.message : '读取文件失败'));
    };
    worker.onerror = (e) => {
      worker.terminate();
      reject(new Error(`读取文件失败：${(e && e.message) || '读取线程出错'}`));
    };
    worker.postMessage({ kind, name, bytes });
  });
}
