// A passing notice: show(text, ms) replaces any notice still up and hides after ms.
export function createToast(onChange, timers = globalThis) {
  let timer = null;
  return {
    show(text, ms = 2200) {
      if (timer !== null) timers.clearTimeout(timer);
      onChange(text);
      timer = timers.setTimeout(() => {
        timer = null;
        onChange('');
      }, ms);
    },
    dispose() {
      if (timer !== null) timers.clearTimeout(timer);
      timer = null;
    },
  };
}
