// The console's API: every call carries the run's secret (and the password
// when the tool was started with one). The event stream is read with fetch(),
// since EventSource cannot send headers.

const SECRET_KEY = 'kalmo.secret';
const PASSWORD_KEY = 'kalmo.password';

// The secret arrives in the address's fragment (never sent to a server, never
// in a Referer); it moves to sessionStorage and leaves the address bar.
export function takeSecret() {
  const hash = location.hash.replace(/^#/, '');
  const params = new URLSearchParams(hash);
  const fromHash = params.get('secret');
  if (fromHash) {
    sessionStorage.setItem(SECRET_KEY, fromHash);
    history.replaceState(null, '', location.pathname + location.search);
  }
  return sessionStorage.getItem(SECRET_KEY) || '';
}

export function setPassword(password) {
  if (password) sessionStorage.setItem(PASSWORD_KEY, password);
  else sessionStorage.removeItem(PASSWORD_KEY);
}

export class ApiError extends Error {
  constructor(status, message, body) {
    super(message);
    this.status = status;
    this.body = body;
  }
}

function headers(extra = {}) {
  const h = { 'X-Kalmo-Secret': sessionStorage.getItem(SECRET_KEY) || '', ...extra };
  const password = sessionStorage.getItem(PASSWORD_KEY);
  if (password) h['X-Kalmo-Password'] = password;
  return h;
}

async function errorOf(response) {
  let body = null;
  let message = `${response.status} ${response.statusText}`;
  try {
    body = await response.json();
    if (body && typeof body.error === 'string') message = body.error;
  } catch {
    // not JSON: the status line says it
  }
  return new ApiError(response.status, message, body);
}

export async function getJson(path) {
  const response = await fetch(path, { headers: headers(), cache: 'no-store' });
  if (!response.ok) throw await errorOf(response);
  return response.json();
}

export async function getText(path) {
  const response = await fetch(path, { headers: headers(), cache: 'no-store' });
  if (!response.ok) throw await errorOf(response);
  return response.text();
}

export async function postJson(path, body) {
  const response = await fetch(path, {
    method: 'POST',
    headers: headers({ 'Content-Type': 'application/json' }),
    body: JSON.stringify(body),
    cache: 'no-store',
  });
  if (!response.ok) throw await errorOf(response);
  return response.json();
}

// Reads /api/events until it ends or fails; onEvent(name, data) for every
// message. Lines are cut out of each chunk as it comes, so a snapshot of many
// megabytes is not scanned again for every chunk.
export async function readEvents(onEvent, signal) {
  const response = await fetch('/api/events', {
    headers: headers({ Accept: 'text/event-stream' }),
    cache: 'no-store',
    signal,
  });
  if (!response.ok) throw await errorOf(response);
  const reader = response.body.getReader();
  const decoder = new TextDecoder();
  let partial = '';
  let name = 'message';
  let data = [];
  const line = (text) => {
    if (text.endsWith('\r')) text = text.slice(0, -1);
    if (text === '') {
      if (data.length > 0) {
        let parsed;
        try {
          parsed = JSON.parse(data.join('\n'));
        } catch {
          parsed = undefined;
        }
        if (parsed !== undefined) onEvent(name, parsed);
      }
      name = 'message';
      data = [];
      return;
    }
    if (text.startsWith(':')) return;  // keep-alive
    const colon = text.indexOf(':');
    const field = colon < 0 ? text : text.slice(0, colon);
    let value = colon < 0 ? '' : text.slice(colon + 1);
    if (value.startsWith(' ')) value = value.slice(1);
    if (field === 'event') name = value;
    else if (field === 'data') data.push(value);
  };
  for (;;) {
    const { value, done } = await reader.read();
    if (done) break;
    const chunk = decoder.decode(value, { stream: true });
    let start = 0;
    for (let nl = chunk.indexOf('\n'); nl >= 0; nl = chunk.indexOf('\n', start)) {
      line(partial + chunk.slice(start, nl));
      partial = '';
      start = nl + 1;
    }
    partial += chunk.slice(start);
  }
}
