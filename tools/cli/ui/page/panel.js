// A reader's panel: its four ports with every field, the library's XML and
// CSV texts, and the setup form (preview as a diff, apply, verification).

import { el, clear, PORT_TYPES, portOf, macOf, formatTime } from './util.js';
import { getJson, postJson } from './api.js';

const TEXT_FIELDS = ['ip', 'mask', 'gateway', 'port', 'name'];
const CHOICE_FIELDS = ['dhcp', 'enable'];
const FINAL_STATES = new Set(['applied', 'not-applied', 'refused', 'failed']);
const STATE_TEXT = {
  idle: 'Nothing sent yet.',
  preview: 'Preview: nothing was sent.',
  'needs-force': 'Not sent: confirm with "Apply although" to send anyway.',
  sending: 'Sending the setup…',
  verifying: 'Sent; waiting for the reader to answer with the new settings…',
  applied: 'Applied: the reader answers with the new settings.',
  'not-applied': 'Not applied: the reader does not answer with the new settings.',
  refused: 'Refused: nothing was sent.',
  failed: 'Failed.',
  error: 'Error.',
};

export class ReaderPanel {
  constructor({ table, announce }) {
    this.table = table;
    this.announce = announce;
    this.section = document.getElementById('reader-panel');
    this.heading = document.getElementById('reader-heading');
    this.ports = document.getElementById('reader-ports');
    this.xml = document.getElementById('reader-xml');
    this.csv = document.getElementById('reader-csv');
    this.form = document.getElementById('setup-form');
    this.diff = document.getElementById('setup-diff');
    this.result = document.getElementById('setup-result');
    this.forceRow = document.getElementById('force-row');
    this.key = null;
    this.job = null;
    this.returnFocus = null;
    this.early = new Map();  // setup events that came before the answer that named their job
    document.getElementById('panel-close').addEventListener('click', () => this.close());
    document.getElementById('preview').addEventListener('click', () => this.submit(true));
    this.form.addEventListener('submit', (e) => {
      e.preventDefault();
      this.submit(false);
    });
    this.section.addEventListener('keydown', (e) => {
      if (e.key === 'Escape') this.close();
    });
  }

  open(key) {
    const reader = this.table.reader(key);
    if (!reader) return;
    this.returnFocus = document.activeElement;
    if (this.key !== key) {
      this.key = key;
      this.job = null;
      this.form.reset();
      this.forceRow.hidden = true;
      clear(this.diff);
      this.setResult('idle', '', []);
    }
    this.section.hidden = false;
    this.refresh();
    this.loadTexts();
    this.heading.focus();
  }

  close() {
    this.section.hidden = true;
    this.key = null;
    this.job = null;
    const back = this.returnFocus;
    if (back && back.isConnected) back.focus();
    else document.getElementById('filter').focus();
  }

  // Called when the reader changes or goes: the ports show the latest answer.
  refresh() {
    if (!this.key) return;
    const reader = this.table.reader(this.key);
    if (!reader) return;
    const removed = this.table.isRemoved(this.key);
    this.heading.textContent = `Reader ${reader.deviceId} via ${reader.via ?? ''}` + (removed ? ` (removed: ${removed})` : '');
    const info = el('dl', { class: 'fields' },
      el('dt', { text: 'Key' }), el('dd', { text: String(reader.key) }),
      el('dt', { text: 'Reader type' }), el('dd', { text: String(reader.readerType ?? '') }),
      el('dt', { text: 'Last seen' }), el('dd', { text: formatTime(reader.lastSeen) }));
    const blocks = [info];
    for (const pt of PORT_TYPES) {
      const port = portOf(reader, pt);
      const box = el('section', { class: 'port', 'aria-label': pt.name }, el('h4', { text: pt.name }));
      if (!port) {
        box.append(el('p', { class: 'absent', text: 'No answer on this port.' }));
      } else {
        const dl = el('dl', { class: 'fields' }, el('dt', { text: 'macAddress' }), el('dd', { text: macOf(reader, pt.iface) }));
        for (const [name, value] of Object.entries(port)) {
          dl.append(el('dt', { text: name }), el('dd', { text: value === null ? '' : String(value) }));
        }
        box.append(dl);
      }
      blocks.push(box);
    }
    this.ports.replaceChildren(...blocks);
  }

  async loadTexts() {
    const key = this.key;
    this.xml.textContent = 'Loading…';
    this.csv.textContent = 'Loading…';
    try {
      const texts = await getJson(`/api/readers/${encodeURIComponent(key)}/texts`);
      if (key !== this.key) return;
      this.xml.textContent = String(texts.xml ?? '');
      this.csv.textContent = String(texts.csv ?? '');
    } catch (e) {
      if (key !== this.key) return;
      this.xml.textContent = 'Not available: ' + e.message;
      this.csv.textContent = '';
    }
  }

  changes() {
    const data = new FormData(this.form);
    const changes = {};
    for (const name of TEXT_FIELDS) {
      const value = String(data.get(name) ?? '').trim();
      if (value === '') continue;
      changes[name] = name === 'port' && /^\d+$/.test(value) ? Number(value) : value;
    }
    for (const name of CHOICE_FIELDS) {
      const value = String(data.get(name) ?? '');
      if (value) changes[name] = value;
    }
    return changes;
  }

  async submit(dryRun) {
    if (!this.key) return;
    const changes = this.changes();
    if (Object.keys(changes).length === 0) {
      clear(this.diff);
      this.setResult('idle', 'Nothing to change: fill in at least one setting.', []);
      return;
    }
    const force = this.form.elements.force.checked && !this.forceRow.hidden;
    const body = { key: this.key, portType: this.form.elements.portType.value, changes, force, dryRun };
    this.job = null;
    this.setBusy(true);
    try {
      const answer = await postJson('/api/setup', body);
      this.showDiff(answer.diff || []);
      const refused = answer.refused || [];
      const needsForce = answer.needsForce || [];
      if (refused.length) {
        this.setResult('refused', 'Refused: nothing was sent.', refused);
      } else if (needsForce.length && !force) {
        this.forceRow.hidden = false;
        this.setResult(dryRun ? 'preview' : 'needs-force',
          dryRun ? 'Preview: sending needs a confirmation.' : STATE_TEXT['needs-force'], needsForce);
      } else if (dryRun || answer.job === null || answer.job === undefined) {
        this.setResult('preview', STATE_TEXT.preview, needsForce);
      } else {
        this.job = answer.job;
        this.setResult('sending', STATE_TEXT.sending, []);
        for (const event of this.early.get(answer.job) || []) this.onSetup(event);
        this.early.clear();
      }
    } catch (e) {
      const state = e.status === 409 ? 'failed' : 'error';
      this.setResult(state, e.status === 409 ? 'A setup of this reader is already running.' : 'Error: ' + e.message, []);
    } finally {
      this.setBusy(false);
    }
  }

  setBusy(busy) {
    document.getElementById('apply').disabled = busy;
    document.getElementById('preview').disabled = busy;
  }

  showDiff(diff) {
    if (!diff.length) {
      this.diff.replaceChildren(el('p', { text: 'No change: the reader has these settings already.' }));
      return;
    }
    const tbody = el('tbody');
    for (const d of diff) {
      tbody.append(el('tr', {},
        el('th', { scope: 'row', text: String(d.field ?? '') }),
        el('td', { class: 'from', text: d.from === undefined || d.from === null ? '' : String(d.from) }),
        el('td', { class: 'to', text: d.to === undefined || d.to === null ? '' : String(d.to) })));
    }
    this.diff.replaceChildren(el('table', { class: 'diff' },
      el('caption', { text: 'Changes' }),
      el('thead', {}, el('tr', {}, el('th', { scope: 'col', text: 'Setting' }),
        el('th', { scope: 'col', text: 'Now' }), el('th', { scope: 'col', text: 'After' }))),
      tbody));
  }

  setResult(state, text, reasons) {
    this.result.dataset.state = state;
    const list = el('ul', { class: 'reasons' });
    for (const r of reasons || []) list.append(el('li', { text: String(r) }));
    this.result.replaceChildren(el('p', { text: text || STATE_TEXT[state] || state }), list);
  }

  // A setup event of the stream: only the job this panel started.
  onSetup(event) {
    if (this.job === null || event.job !== this.job) {
      if (!this.early.has(event.job)) this.early.set(event.job, []);
      this.early.get(event.job).push(event);
      if (this.early.size > 50) this.early.delete(this.early.keys().next().value);
      return;
    }
    const reasons = [];
    if (event.reason) reasons.push(String(event.reason));
    for (const d of event.details || []) reasons.push(String(d));
    this.setResult(event.state, STATE_TEXT[event.state] || String(event.state), reasons);
    if (FINAL_STATES.has(event.state)) {
      this.announce(`Setup of reader ${this.table.reader(this.key)?.deviceId ?? ''}: ${event.state}` + (event.reason ? ` (${event.reason})` : ''));
      this.job = null;
    }
  }
}
