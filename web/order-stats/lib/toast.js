// The page's one toast: a new notice replaces the text, and every notice hides the toast
// 2600 ms after it was shown, even when a newer one is showing by then.
import { reactive } from 'vue';

export const toast = reactive({ text: '', visible: false });

export function showToast(text) {
  toast.text = text;
  toast.visible = true;
  setTimeout(() => {
    toast.visible = false;
  }, 2600);
}
