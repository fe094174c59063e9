// The page's one road to the back end. The page's sources call a flat set of
// window.* objects (window.db.getAll(), window.plugin.toggle(id, on), ...); this script
// maps each of those functions onto one named command of the shell's command call
// (window.__MV_SHELL__.invoke) and the subscriptions onto the shell's events, so
// that the page's sources stay free of any shell-specific call. It is evaluated on every
// page load; only the first evaluation in a document acts.
(function () {
  'use strict';
  if (window.__MV_ADAPTER_LOADED__) return;
  window.__MV_ADAPTER_LOADED__ = true;

  // Unchecked on purpose: without a shell a command call fails at once with the page's
  // own type error, which is the clearest thing the page can show.
  function call(cmd, args) {
    return window.__MV_SHELL__.invoke(cmd, args || {});
  }

  function subscribe(eventName, handler) {
    var shell = window.__MV_SHELL__;
    if (!shell || !shell.event) return function () {};
    var listening = Promise.resolve(
      shell.event.listen(eventName, function (ev) {
        // The handler is looked at when the event arrives, not when it was given.
        if (typeof handler === 'function') handler(ev ? ev.payload : undefined);
      })
    );
    listening.catch(function () {});
    return function () {
      // Works also before the subscription is in place: it ends as soon as it is.
      listening.then(function (unlisten) {
        if (typeof unlisten === 'function') unlisten();
      }, function () {});
    };
  }

  // A page that put its own object under a namespace name keeps it (and its members);
  // anything else, such as an element reachable by its id, is not a namespace.
  function namespace(name) {
    var existing = window[name];
    var usable = existing && (typeof existing === 'object' || typeof existing === 'function') &&
      !(typeof Node !== 'undefined' && existing instanceof Node) &&
      !(typeof HTMLCollection !== 'undefined' && existing instanceof HTMLCollection);
    var ns = usable ? existing : {};
    window[name] = ns;
    return ns;
  }

  function withPayload(cmd) {
    return function (payload) { return call(cmd, { payload: payload }); };
  }
  function noArgs(cmd) {
    return function () { return call(cmd, {}); };
  }

  var auth = namespace('auth');
  auth.getServer = noArgs('auth_get_server');
  auth.register = withPayload('auth_register');
  auth.login = withPayload('auth_login');
  auth.verify = noArgs('auth_verify');
  auth.me = noArgs('auth_me');
  auth.changePassword = withPayload('auth_change_password');
  auth.resetPassword = withPayload('auth_reset_password');
  auth.updateProfile = withPayload('auth_update_profile');
  auth.logout = noArgs('auth_logout');
  // The data folder comes from the data information command; a failure there leaves it
  // empty and never fails the whole answer.
  auth.env = function () {
    var server = call('auth_get_server', {});
    var folder = call('app_get_data_info', {}).then(function (r) {
      var d = r && r.ok === true && r.data;
      return d && typeof d.userDataDir === 'string' ? d.userDataDir : '';
    }, function () { return ''; });
    return Promise.all([server, folder]).then(function (both) {
      var r = both[0];
      return {
        server: (r && r.data) ? r.data : '',
        isEncryptionAvailable: false,
        appVersion: '',
        userDataPath: both[1]
      };
    });
  };

  // One command, reached from both namespaces: the views of the register and of the sales
  // data each find it beside their own functions. `question` is { need, kind, months }: the
  // back end answers what a view needs of the log (need "any", "months" or "failed"),
  // never the log whole.
  function getFetchLog(question) {
    var q = question || {};
    var args = {};
    ['need', 'kind', 'months'].forEach(function (k) {
      if (q[k] !== undefined && q[k] !== null) args[k] = q[k];
    });
    return call('db_get_fetch_log', args);
  }

  var db = namespace('db');
  db.getAll = noArgs('db_get_all');
  db.add = withPayload('db_add');
  db.update = withPayload('db_update');
  db.delete = withPayload('db_delete');
  db.bulkImport = withPayload('db_bulk_import');
  db.getFetchLog = getFetchLog;

  // The stored rows of the months and the dealer a view shows: `query` is { periods, customer },
  // each optional; without it, every row.
  function storeQuery(cmd) {
    return function (query) {
      var q = query || {};
      var args = {};
      if (q.periods !== undefined && q.periods !== null) args.periods = q.periods;
      if (q.customer !== undefined && q.customer !== null) args.customer = q.customer;
      return call(cmd, args);
    };
  }

  var sales = namespace('sales');
  sales.readMaster = storeQuery('sales_read_master');
  sales.getAllInvoiceSales = storeQuery('db_get_invoice_sales');
  sales.getFetchLog = getFetchLog;
  // What a view shows, summed by the store: { periods, customer, by, today, readMonths, acrossMonths }.
  sales.viewSums = function (query) {
    var q = query || {};
    var args = {};
    ['periods', 'customer', 'by', 'today', 'readMonths', 'acrossMonths'].forEach(function (k) {
      if (q[k] !== undefined && q[k] !== null) args[k] = q[k];
    });
    return call('sales_view_sums', args);
  };

  var productSeries = namespace('productSeries');
  productSeries.getAll = noArgs('product_series_get_all');
  productSeries.add = withPayload('product_series_add');
  productSeries.update = withPayload('product_series_update');
  productSeries.delete = withPayload('product_series_delete');
  productSeries.getUnmatched = noArgs('product_series_get_unmatched');
  productSeries.getMeta = noArgs('product_series_get_meta');
  productSeries.bulkReplace = withPayload('product_series_bulk_replace');
  productSeries.syncCloud = noArgs('product_series_sync_cloud');

  var plan = namespace('plan');
  plan.getAll = noArgs('plan_get_all');
  plan.save = withPayload('plan_save');

  var region = namespace('region');
  region.getAll = noArgs('region_get_all');
  region.save = function (list) { return call('region_save', { list: list }); };

  var health = namespace('health');
  health.check = noArgs('health_check');
  health.fix = noArgs('health_fix');

  var taskGroup = namespace('taskGroup');
  taskGroup.get = noArgs('task_group_get');
  taskGroup.save = withPayload('task_group_save');
  taskGroup.customersByMaterial = function (material) {
    return call('task_group_customers_by_material', { material: material });
  };
  taskGroup.list = noArgs('task_group_list');
  taskGroup.getById = function (id) { return call('task_group_get_by_id', { id: id }); };
  taskGroup.delete = function (id) { return call('task_group_delete', { id: id }); };

  var app = namespace('app');
  app.openExportsFolder = noArgs('app_open_exports_folder');
  app.getDataInfo = noArgs('app_get_data_info');
  app.getScheduleStatus = noArgs('app_get_schedule_status');
  app.openExternal = function (url) { return call('app_open_external', { url: url }); };
  app.saveTextFile = withPayload('app_save_text_file');
  app.saveImageFile = withPayload('app_save_image_file');
  app.copyText = function (text) { return call('app_copy_text', { text: text }); };
  app.copyImage = function (dataUrl) { return call('app_copy_image', { dataUrl: dataUrl }); };
  app.shareWeChat = function (dataUrl) { return call('app_share_wechat', { dataUrl: dataUrl }); };
  app.onDataUpdated = function (handler) { return subscribe('data-updated', handler); };
  // The store's preparation at start: how far it is, and its changes as they come.
  app.getStoreStatus = noArgs('app_get_store_status');
  app.onStorePreparation = function (handler) { return subscribe('store-preparation', handler); };
  // A link or folder the system failed to open after its command had already answered.
  app.onLauncherFailed = function (handler) { return subscribe('launcher-failed', handler); };

  var lanSync = namespace('lanSync');
  lanSync.info = noArgs('lan_sync_info');
  lanSync.restart = noArgs('lan_sync_restart');

  var importTable = namespace('importTable');
  importTable.parse = function (filePath) {
    return call('import_parse_file', { filePath: filePath || null });
  };

  var crawler = namespace('crawler');
  crawler.testLogin = withPayload('crawler_test_login');
  crawler.run = withPayload('crawler_run');
  crawler.autoRun = noArgs('crawler_auto_run');
  crawler.runPeriod = withPayload('crawler_run_period');
  crawler.runInvoicePeriod = withPayload('crawler_run_invoice_period');
  crawler.prefetch = withPayload('crawler_prefetch');
  crawler.onProgress = function (handler) { return subscribe('crawler-progress', handler); };

  var plugin = namespace('plugin');
  plugin.list = noArgs('plugin_list');
  plugin.listMarket = noArgs('plugin_list_market');
  plugin.downloadMarket = function (id, ver) {
    return call('plugin_download_market', { id: id, ver: ver || null });
  };
  plugin.importLocal = noArgs('plugin_import_local');
  plugin.uninstall = function (id) { return call('plugin_uninstall', { id: id }); };
  plugin.toggle = function (id, enabled) {
    return call('plugin_toggle', { id: id, enabled: !!enabled });
  };
  plugin.update = function (id) { return call('plugin_update', { id: id || '' }); };
  plugin.run = function (id, period) {
    return call('plugin_run', { id: id, period: period || '' });
  };
  plugin.runWeekly = function (period, pluginId) {
    return call('plugin_run_weekly', { period: period || '', pluginId: pluginId });
  };
  plugin.exportWeekly = function (period, pluginId, outPath) {
    return call('plugin_export_weekly', { period: period || '', pluginId: pluginId, outPath: outPath || null });
  };

  var report = namespace('report');
  report.getWeeklyData = function (period, config, pluginId) {
    return call('report_get_weekly_data', {
      period: period || '', config: config || null, pluginId: pluginId || null
    });
  };
  report.exportWeekly = function (period, outPath, config, pluginId) {
    return call('report_export_weekly', {
      period: period || '', outPath: outPath || null, config: config || null, pluginId: pluginId || null
    });
  };
  report.getConfig = noArgs('report_get_config');
  report.getDefaultConfig = noArgs('report_get_default_config');
  report.saveConfig = function (config) { return call('report_save_config', { config: config }); };
  report.parseFormula = function (text, source) {
    return call('report_parse_formula', { text: text || '', source: source || null });
  };
  report.poolFields = function (source) {
    return call('report_pool_fields', { source: source || null });
  };

  var update = namespace('update');
  update.check = noArgs('update_check');
  update.quitAndInstall = noArgs('update_quit_install');
  update.state = noArgs('update_state');
  update.emitTest = function (type) { return call('update_emit_test', { updateType: type || 'none' }); };
  update.onEvent = function (handler) { return subscribe('update-event', handler); };

  var ai = namespace('ai');
  ai.status = noArgs('ai_status');
  ai.market = noArgs('ai_market');
  ai.installFromDir = noArgs('ai_install_from_dir');
  ai.downloadPlugin = noArgs('ai_download_plugin');
  ai.uninstallPlugin = noArgs('ai_uninstall_plugin');
  ai.ask = function (payload) { return call('ai_ask', { payload: payload || {} }); };

  if (!window.mv) {
    window.mv = {
      auth: auth,
      db: db,
      sales: sales,
      productSeries: productSeries,
      plan: plan,
      region: region,
      health: health,
      taskGroup: taskGroup,
      app: app,
      crawler: crawler,
      importTable: importTable,
      plugin: plugin,
      report: report,
      update: update,
      ai: ai
    };
  }
})();
