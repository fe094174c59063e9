// The signed-in user as the frame's user box shows it; the settings view changes the
// nickname here so the box follows at once.
import { reactive } from 'vue';

const DEFAULT = { name: '管理员', letter: '管' };

export const shownUser = reactive({ ...DEFAULT });

export function resetUser() {
  Object.assign(shownUser, DEFAULT);
}

export function showUser(name) {
  if (typeof name !== 'string' || name === '') return;
  shownUser.name = name;
  shownUser.letter = Array.from(name)[0];
}
