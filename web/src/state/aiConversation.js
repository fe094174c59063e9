// The AI view's conversation. It lives here rather than in the view: a question may take
// minutes, and the user may look at other views meanwhile; the answer lands here when it
// arrives and the view shows it on return.
import { ref } from 'vue';
import { answerMessage, userMessage } from '../lib/ai.js';
import { failureText } from '../lib/failure.js';

export const messages = ref([]);
export const sending = ref(false);

// Asks one question and keeps both it and its answer (or failure) in the conversation.
export async function ask(type, question) {
  messages.value.push(userMessage(type, question));
  sending.value = true;
  try {
    const reply = await window.ai.ask({ type, question }).catch((e) => ({ ok: false, error: failureText(e, '') }));
    messages.value.push(answerMessage(reply));
  } finally {
    sending.value = false;
  }
}
