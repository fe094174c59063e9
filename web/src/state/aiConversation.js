// The AI view's conversation and the question being typed. They live here rather than in
// the view: a question may take minutes, and the user may look at other views meanwhile;
// the answer lands here when it arrives and the view shows it on return, beside a
// half-typed question as it was left.
import { markRaw, ref } from 'vue';
import { answerMessage, userMessage } from '../lib/ai.js';
import { failureText } from '../lib/failure.js';

export const messages = ref([]);
export const sending = ref(false);
export const draft = ref('');
export const draftType = ref('table');

// Asks one question and keeps both it and its answer (or failure) in the conversation.
export async function ask(type, question) {
  messages.value.push(userMessage(type, question));
  sending.value = true;
  try {
    const reply = await window.ai.ask({ type, question }).catch((e) => ({ ok: false, error: failureText(e, '') }));
    const answer = answerMessage(reply);
    // A table answer's rows are only read: left plain, thousands of them cost nothing to keep.
    if (answer.rows) answer.rows = markRaw(answer.rows);
    messages.value.push(answer);
  } finally {
    sending.value = false;
  }
}
