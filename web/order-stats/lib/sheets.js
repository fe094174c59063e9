// The spreadsheet library and the work on its workbooks, loaded the first time a panel
// reads, writes or shows a workbook: the page opens without its megabyte, and every later
// call gets the module already loaded.
let loading = null;

export function loadSheets() {
  if (!loading) {
    loading = import('./workbook.js').catch((e) => {
      loading = null; // a failed load (a dropped connection) is tried again next time
      throw e;
    });
  }
  return loading;
}
