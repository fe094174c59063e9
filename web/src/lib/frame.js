// Rules of the main frame: which sidebar entry and sub-tab are marked, and the title.

export const SIDEBAR_ENTRIES = [
  { path: '/customers', label: '客户数据', icon: 'customers' },
  { path: '/analytics', label: '数据分析', icon: 'analytics' },
  { path: '/pivot', label: '透视分析', icon: 'pivot' },
  { path: '/ai', label: 'AI 分析', icon: 'ai' },
  { path: '/order-stats', label: '订单统计工作', icon: 'orders' },
  { path: '/settings', label: '设置', icon: 'settings' },
  { path: '/plugins', label: '插件', icon: 'plugins' },
];

export const CUSTOMER_TABS = [
  { path: '/customers', label: '客户数据' },
  { path: '/credentials', label: '凭证管理' },
  { path: '/product-series', label: '产品系列' },
];

export const APP_TITLE = 'Quorin工作台';

export function isCustomerGroup(path) {
  return CUSTOMER_TABS.some((t) => t.path === path);
}

export function isEntryMarked(entryPath, currentPath) {
  if (entryPath === '/customers') return isCustomerGroup(currentPath);
  return currentPath.startsWith(entryPath);
}

export function pageTitle(currentPath) {
  if (isCustomerGroup(currentPath)) return '客户数据';
  const entry = SIDEBAR_ENTRIES.find((e) => currentPath.startsWith(e.path));
  return entry ? entry.label : APP_TITLE;
}

// The name of the view a path shows, which its region carries: a sub-tab by its own label,
// a dealer's page by "客户详情" and the dealer, else the title.
export function viewName(currentPath) {
  const tab = CUSTOMER_TABS.find((t) => t.path === currentPath);
  if (tab) return tab.label;
  const m = /^\/customers\/([^/]+)$/.exec(currentPath);
  if (m) {
    let dealer = m[1];
    try {
      dealer = decodeURIComponent(dealer);
    } catch (_) {
      // A name that does not decode is shown as it came.
    }
    return `客户详情 ${dealer}`;
  }
  return pageTitle(currentPath);
}

// The user box: the nickname, else the account, of the stored user; null keeps the defaults.
export function userDisplay(meReply) {
  if (!meReply || meReply.ok !== true) return null;
  const data = meReply.data;
  if (!data || typeof data !== 'object') return null;
  for (const key of ['nickname', 'account']) {
    const v = data[key];
    if (typeof v === 'string' && v !== '') return { name: v, letter: Array.from(v)[0] };
  }
  return null;
}
