// Batch commissioning: a plan CSV is checked by the tool (nothing sent), its
// rows shown with what changes, what is refused and which readers are absent;
// then applied row after row with progress, and the result exported.

import { el, clear, download } from './util.js';
import { postJson, getText } from './api.js';

const DONE_STATES = new Set(['applied', 'not-applied', 'refused', 'missing', 'unchanged', 'failed']);

export class PlanView {
  constructor({ announce }) {
    this.announce = announce;
    this.file = document.getElementById('plan-file');
    this.rowsBox = document.getElementById('plan-rows');
    this.errors = document.getElementById('plan-errors');
    this.applyButton = document.getElementById('plan-apply');
    this.exportButton = document.getElementById('plan-export');
    this.force = document.getElementById('plan-force');
    this.forceRow = document.getElementById('plan-force-row');
    this.progress = document.getElementById('plan-progress');
    this.progressText = document.getElementById('plan-progress-text');
    this.plan = null;
    this.name = 'plan.csv';
    this.stateCells = new Map();
    this.finished = new Set();
    this.done = 0;
    this.total = 0;
    this.file.addEventListener('change', () => this.load());
    this.applyButton.addEventListener('click', () => this.apply());
    this.exportButton.addEventListener('click', () => this.exportResult());
  }

  async load() {
    const file = this.file.files[0];
    if (!file) return;
    this.reset();
    this.name = file.name || 'plan.csv';
    this.progressText.textContent = 'Checking the plan…';
    try {
      const csv = await file.text();
      const answer = await postJson('/api/plan', { csv, name: this.name });
      this.show(answer);
    } catch (e) {
      this.progressText.textContent = 'The plan could not be checked: ' + e.message;
    }
  }

  reset() {
    this.plan = null;
    this.stateCells.clear();
    this.done = 0;
    this.total = 0;
    clear(this.rowsBox);
    clear(this.errors);
    this.applyButton.disabled = true;
    this.exportButton.disabled = true;
    this.forceRow.hidden = true;
    this.force.checked = false;
    this.progress.value = 0;
    this.progress.max = 1;
  }

  show(answer) {
    const errors = answer.errors || [];
    for (const e of errors) this.errors.append(el('li', { text: String(e) }));
    const rows = answer.rows || [];
    const tbody = el('tbody');
    let needsForce = 0;
    let sendable = 0;
    let missing = 0;
    let refused = 0;
    for (const r of rows) {
      const diff = el('ul', { class: 'plain' });
      for (const d of r.diff || []) diff.append(el('li', { text: `${d.field}: ${d.from ?? ''} → ${d.to ?? ''}` }));
      const problems = el('ul', { class: 'plain' });
      for (const x of r.refused || []) problems.append(el('li', { class: 'refused', text: 'refused: ' + x }));
      for (const x of r.needsForce || []) problems.append(el('li', { class: 'needs-force', text: 'needs confirmation: ' + x }));
      if (!r.present) {
        problems.append(el('li', { class: 'missing', text: typeof r.missing === 'string' && r.missing
          ? r.missing : 'not present on the attached networks' }));
      }
      // The tool's verdict where it gives one; else read from the review.
      let initial = 'ready';
      if (['missing', 'refused', 'unchanged'].includes(r.verdict)) initial = r.verdict;
      else if (!r.present) initial = 'missing';
      else if ((r.refused || []).length) initial = 'refused';
      else if (!(r.diff || []).length) initial = 'unchanged';
      if (initial === 'missing') missing++;
      else if (initial === 'refused') refused++;
      else if (initial === 'ready') sendable++;
      if ((r.needsForce || []).length) needsForce++;
      const state = el('td', { class: 'plan-state', 'data-state': initial, text: initial });
      this.stateCells.set(r.row, state);
      const tr = el('tr', { 'data-row': r.row, 'data-key': r.key ?? '' },
        el('td', { text: String(r.line ?? r.row) }),
        el('td', { text: r.deviceId === null || r.deviceId === undefined ? '' : String(r.deviceId) }),
        el('td', { text: r.mac ?? '' }),
        el('td', {}, diff),
        el('td', {}, problems),
        state);
      if (!r.present) tr.classList.add('missing');
      if ((r.refused || []).length) tr.classList.add('refused');
      tbody.append(tr);
    }
    const head = el('tr', {});
    for (const h of ['Line', 'Device id', 'MAC', 'Changes', 'Refusals and checks', 'State']) head.append(el('th', { scope: 'col', text: h }));
    this.rowsBox.replaceChildren(el('table', { class: 'plan' },
      el('caption', { text: `Plan ${this.name}: ${rows.length} rows, ${sendable} to send, ${refused} refused, ${missing} not present` }),
      el('thead', {}, head), tbody));
    this.plan = errors.length ? null : answer.plan;
    this.total = rows.length;
    this.progress.max = Math.max(1, rows.length);
    this.forceRow.hidden = needsForce === 0;
    this.applyButton.disabled = this.plan === null || this.plan === undefined;
    this.progressText.textContent = errors.length
      ? `The plan has ${errors.length} error(s): nothing can be sent.`
      : `Checked: ${sendable} of ${rows.length} rows to send. Nothing sent yet.`;
  }

  async apply() {
    if (this.plan === null || this.plan === undefined) return;
    this.applyButton.disabled = true;
    this.done = 0;
    this.finished.clear();
    this.progress.value = 0;
    this.progressText.textContent = 'Applying…';
    try {
      await postJson(`/api/plan/${encodeURIComponent(this.plan)}/apply`, { force: this.force.checked });
    } catch (e) {
      this.progressText.textContent = 'The plan could not be applied: ' + e.message;
      this.applyButton.disabled = false;
    }
  }

  // A plan event of the stream.
  onPlan(event) {
    if (event.plan !== this.plan) return;
    if (event.done) {
      const counts = Object.entries(event.counts || {}).map(([k, v]) => `${v} ${k}`).join(', ');
      this.progress.value = this.progress.max;
      this.progressText.textContent = `Done: ${counts}.`;
      this.exportButton.disabled = false;
      this.announce(`Plan ${this.name} done: ${counts}.`);
      return;
    }
    const cell = this.stateCells.get(event.row);
    if (!cell) return;
    cell.dataset.state = event.state;
    cell.textContent = event.state + (event.reason ? ': ' + event.reason : '');
    if (DONE_STATES.has(event.state) && !this.finished.has(event.row)) {
      this.finished.add(event.row);
      this.done++;
    }
    this.progress.value = Math.min(this.done, this.total);
    this.progressText.textContent = `Applying: ${this.done} of ${this.total} rows done.`;
  }

  async exportResult() {
    if (this.plan === null || this.plan === undefined) return;
    try {
      const csv = await getText(`/api/plan/${encodeURIComponent(this.plan)}/result.csv`);
      download(this.name.replace(/\.csv$/i, '') + '-result.csv', 'text/csv', csv);
    } catch (e) {
      this.progressText.textContent = 'The result could not be exported: ' + e.message;
    }
  }
}
