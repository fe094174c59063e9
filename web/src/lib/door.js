// How the page stands with the program's door, as the headless door's bridge reports it
// (the window's bridge reports nothing: its page always reaches the program), and what
// the page then tells its user.

// 'ok', 'no-token' (opened without the address the program printed) or 'stopped' (the
// program ended under the page).
export function doorState(shell) {
  try {
    const s = shell && shell.door && typeof shell.door.state === 'function' ? shell.door.state() : 'ok';
    return s === 'no-token' || s === 'stopped' ? s : 'ok';
  } catch (_) {
    return 'ok';
  }
}

// Subscribes to changes; answers the function that ends it (a no-op without a door).
export function onDoorChange(shell, cb) {
  if (!shell || !shell.door || typeof shell.door.onChange !== 'function') return () => {};
  const off = shell.door.onChange(cb);
  return typeof off === 'function' ? off : () => {};
}

const WHERE = '这个地址也写在程序数据文件夹（morvanta）里的 serve-url.txt 文件中。';

// What the page shows for a state: null, a page in place of the views ('page'), or a
// bar over them ('banner').
export function doorNotice(state) {
  if (state === 'no-token') {
    return {
      kind: 'page',
      heading: '请用带访问令牌的地址打开',
      lines: [
        '这个页面的地址里没有访问令牌，程序不会接受它的任何请求，登录也无法进行。',
        '请打开启动程序（quorin --serve）的终端里打印的那一行完整地址：',
        'http://127.0.0.1:端口/?mv_token=…',
        WHERE,
      ],
    };
  }
  if (state === 'stopped') {
    return {
      kind: 'banner',
      heading: '与程序的连接已断开',
      lines: ['程序可能已经退出。请重新启动程序，再用它新打印的地址打开本页；' + WHERE],
    };
  }
  return null;
}
