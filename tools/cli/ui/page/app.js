// The console's start: the secret, the event stream, and the wiring of the
// table, the reader panel, the plan view and the exports.

import { el, download } from './util.js';
import { takeSecret, setPassword, readEvents, getText, ApiError } from './api.js';
import { ReaderTable } from './table.js';
import { ReaderPanel } from './panel.js';
import { PlanView } from './plan.js';

const statusBox = document.getElementById('status');
const connection = document.getElementById('connection');
const counts = document.getElementById('counts');
const messages = document.getElementById('messages');
const interfacesList = document.getElementById('interfaces');

// Polite announcements, one at a time, for screen readers and for the eye.
function announce(text) {
  messages.textContent = text;
}

const table = new ReaderTable({
  table: document.getElementById('readers'),
  scroller: document.getElementById('table-scroll'),
  count: document.getElementById('shown'),
  onOpen: (key) => panel.open(key),
});
const panel = new ReaderPanel({ table, announce });
const plan = new PlanView({ announce });

// ---- filters ---------------------------------------------------------------

const filter = document.getElementById('filter');
const subnet = document.getElementById('subnet');
const subnetError = document.getElementById('subnet-error');
const portType = document.getElementById('port-type');
let filterTimer = 0;
filter.addEventListener('input', () => {
  clearTimeout(filterTimer);
  filterTimer = setTimeout(() => table.setFilter({ text: filter.value }), 120);
});
subnet.addEventListener('input', () => {
  const ok = table.setFilter({ subnet: subnet.value });
  subnet.setAttribute('aria-invalid', ok ? 'false' : 'true');
  subnetError.textContent = ok ? '' : 'Not a subnet: write it as 10.77.0.0/24 or fd00::/64.';
});
portType.addEventListener('change', () => table.setFilter({ port: portType.value }));
document.getElementById('filters').addEventListener('submit', (e) => e.preventDefault());

// ---- exports ---------------------------------------------------------------

async function exportTable(kind) {
  try {
    const text = await getText(`/api/export.${kind}`);
    download(`kalmo-readers.${kind}`, kind === 'csv' ? 'text/csv' : 'application/json', text);
    announce(`Exported the table as ${kind.toUpperCase()}.`);
  } catch (e) {
    announce(`The export failed: ${e.message}`);
  }
}
document.getElementById('export-csv').addEventListener('click', () => exportTable('csv'));
document.getElementById('export-json').addEventListener('click', () => exportTable('json'));

// ---- interfaces and status -------------------------------------------------

const interfaces = new Map();  // name + address -> li

function ifaceKey(i) {
  return `${i.name}\u0000${i.address}`;
}

function ifaceItem(i) {
  const li = el('li', { class: 'iface' });
  li.append(el('span', { class: 'iface-name', text: String(i.name ?? '') }), ' ',
    el('span', { text: `${i.address ?? ''}/${i.prefix ?? ''}` }), ' ',
    el('span', { class: 'iface-types', text: (i.types || []).join(', ') }), ' ',
    el('span', { class: 'iface-state' }));
  return li;
}

function setInterfaces(list) {
  interfaces.clear();
  interfacesList.replaceChildren();
  for (const i of list) {
    const li = ifaceItem(i);
    interfaces.set(ifaceKey(i), li);
    interfacesList.append(li);
  }
  if (!list.length) interfacesList.append(el('li', { class: 'none', text: 'No interface is followed.' }));
}

function interfaceOp({ op, interface: i, reason }) {
  if (!i) return;
  interfacesList.querySelector('li.none')?.remove();
  const k = ifaceKey(i);
  let li = interfaces.get(k);
  if (!li) {
    li = ifaceItem(i);
    interfaces.set(k, li);
    interfacesList.append(li);
  }
  li.classList.toggle('down', op === 'down');
  li.classList.toggle('up', op === 'up');
  li.lastChild.textContent = op === 'down' ? `down${reason ? ': ' + reason : ''}` : 'up';
  announce(`Interface ${i.name} ${i.address}: ${op}${reason ? ' (' + reason + ')' : ''}`);
}

function setStatus(s) {
  if (!s) return;
  const parts = [`${s.readers ?? 0} readers`, `${s.interfaces ?? 0} interfaces`, `cycle ${s.cycleMs ?? '?'} ms`];
  if (s.refused) parts.push(`${s.refused} answers refused`);
  if (s.dropped) parts.push(`${s.dropped} dropped`);
  counts.textContent = parts.join(' · ');
}

function setConnection(state, text) {
  statusBox.dataset.state = state;
  connection.textContent = text;
}

// ---- the stream ------------------------------------------------------------

function onEvent(name, data) {
  switch (name) {
    case 'snapshot':
      performance.mark('kalmo:snapshot');  // parsed; the benchmark reads the marks
      table.snapshot(data.readers || [], data.conflicts || []);
      setInterfaces(data.interfaces || []);
      setStatus(data.status);
      setConnection('live', 'Live');
      panel.refresh();
      document.body.dataset.seq = String(data.seq ?? '');
      break;
    case 'diff':
      if (data.added?.length) table.add(data.added);
      if (data.changed?.length) table.change(data.changed);
      if (data.removed?.length) table.remove(data.removed);
      if (data.conflicts) table.setConflictList(data.conflicts);
      for (const op of data.interfaces || []) interfaceOp(op);
      if (data.status) setStatus(data.status);
      if (panel.key && (data.changed?.length || data.removed?.length || data.added?.length)) panel.refresh();
      document.body.dataset.seq = String(data.seq ?? '');
      break;
    case 'setup':
      panel.onSetup(data);
      break;
    case 'plan':
      plan.onPlan(data);
      break;
    default:
      break;
  }
}

const passwordForm = document.getElementById('password-form');
passwordForm.addEventListener('submit', (e) => {
  e.preventDefault();
  setPassword(passwordForm.elements.password.value);
  passwordForm.hidden = true;
  passwordForm.reset();
  connect();
});

let retry = 1000;
let running = false;

async function connect() {
  if (running) return;
  running = true;
  setConnection('connecting', 'Connecting…');
  try {
    await readEvents(onEvent);
    setConnection('lost', 'The tool ended the stream; connecting again…');
    retry = 1000;
  } catch (e) {
    if (e instanceof ApiError && (e.status === 401 || e.status === 403)) {
      running = false;
      setConnection('refused', e.status === 401
        ? 'The console needs its password.'
        : 'Access refused: open the address that kalmo ui printed (it holds the secret), and give the password if the tool asks for one.');
      passwordForm.hidden = false;
      return;
    }
    setConnection('lost', 'No connection to the tool; trying again…');
    retry = Math.min(retry * 2, 10000);
  }
  running = false;
  setTimeout(connect, retry);
}

if (!takeSecret()) {
  setConnection('refused', 'No secret: open the address that kalmo ui printed.');
} else {
  connect();
}
