// The one page-wide flag of the release-notes dialog; the settings view opens it.
import { ref } from 'vue';

export const updateLogOpen = ref(false);

export function openUpdateLog() {
  updateLogOpen.value = true;
}

export function closeUpdateLog() {
  updateLogOpen.value = false;
}
