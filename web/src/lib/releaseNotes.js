// The release history shown in the release-notes dialog, newest first.
import { compareVersions } from './version.js';
export const RELEASE_NOTES = [
  {
    version: '0.2.27',
    date: '2026-09',
    title: '赠品字段口径修复 + 客户详情页 KPI 升级',
    sections: [
      {
        type: '修复',
        items: [
          '赠品数量不再计入净销量，口径与门户报表一致。',
          '客户详情页在赠品为空时不再显示为 0 件。',
          '透视分析按产品系列汇总时赠品列合计有误的问题。',
          '导出周报时赠品列偶尔缺失的问题。',
          '同名客户在详情页重复出现的问题。',
        ],
      },
      { type: '优化', items: ['客户详情页 KPI 卡片改为同比、环比并列显示。'] },
    ],
  },
  {
    version: '0.2.26',
    date: '2026-09',
    title: '区域汇总 + 客户详情页升级 + 透视分析修复',
    sections: [
      {
        type: '新增',
        items: [
          '数据分析新增区域汇总页签。',
          '区域汇总支持按负责人筛选。',
          '客户详情页新增月度趋势图。',
          '客户详情页新增产品系列占比。',
          '客户详情页支持一键复制分享图片。',
          '透视分析支持保存常用视图。',
        ],
      },
      {
        type: '修复',
        items: [
          '透视分析切换期间后行顺序错乱的问题。',
          '透视分析空值行合计不正确的问题。',
          '区域名称含空格时无法匹配的问题。',
        ],
      },
    ],
  },
  {
    version: '0.2.25',
    date: '2026-09',
    title: '更新安装保护 + 指引完善',
    sections: [
      {
        type: '修复',
        items: ['安装包下载完成后被误删时可重新下载。', '重启安装时安装包缺失不再无响应。'],
      },
    ],
  },
  {
    version: '0.2.24',
    date: '2026-09',
    title: '更新拦截识别 + 明确指引',
    sections: [
      {
        type: '修复',
        items: ['识别安全软件拦截更新的情况。', '更新下载中断后无法继续的问题。'],
      },
      { type: '优化', items: ['更新被拦截时给出处理步骤和官网下载入口。'] },
    ],
  },
  {
    version: '0.2.23',
    date: '2026-09',
    title: '更新稳定性修复 + 爬虫引擎升级',
    sections: [
      { type: '修复', items: ['网络波动时更新检查卡住的问题。', '下载进度偶尔停在 99% 的问题。'] },
      { type: '新增', items: ['抓取引擎支持会话复用，登录次数更少。'] },
    ],
  },
  {
    version: '0.2.21',
    date: '2026-09',
    title: '透视分析性能大优化 + 客户详情页升级',
    sections: [
      {
        type: '优化',
        items: ['透视分析计算速度大幅提升。', '大数据量下表格滚动更流畅。', '切换页面时保留筛选条件。'],
      },
      {
        type: '新增',
        items: [
          '客户详情页新增开票明细。',
          '客户详情页新增对账余额。',
          '透视分析支持导出表格。',
          '透视分析支持行列互换。',
          '客户数据页支持按品牌筛选。',
        ],
      },
      { type: '修复', items: ['月份跨年时环比计算错误的问题。'] },
    ],
  },
  {
    version: '0.2.20',
    date: '2026-09',
    title: '后台运行与抓取调度优化',
    sections: [
      {
        type: '优化',
        items: ['关闭窗口后在托盘继续运行。', '定时抓取错峰进行，减少门户压力。', '抓取进度显示预计剩余时间。'],
      },
      { type: '新增', items: ['每天 7 点和 21 点自动抓取当月数据。', '错过的定时抓取在下次启动时补抓。'] },
      { type: '修复', items: ['抓取中途关闭窗口导致数据不完整的问题。'] },
    ],
  },
];

// The date line of the newest entry: " · 本次更新" only when that entry is the version
// running, so an older entry never claims to describe this release.
export function latestDateLine(entry, appVersion) {
  return compareVersions(entry.version, appVersion) === 0 ? `${entry.date} · 本次更新` : entry.date;
}
