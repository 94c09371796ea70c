// The live table: one row per reader and port. The rows live in a Map; the
// filtered, sorted order is an array kept sorted as diffs arrive (a changed row
// moves by binary search, a large diff sorts again); only the rows in and near
// the visible part of the scroller are in the document, rebuilt at most once
// a frame.

import { el, PORT_TYPES, portOf, macOf, parseSubnet, formatTime } from './util.js';

export const COLUMNS = [
  { id: 'deviceId', label: 'Device id' },
  { id: 'mac', label: 'MAC' },
  { id: 'addresses', label: 'Addresses' },
  { id: 'via', label: 'Via' },
  { id: 'name', label: 'Name' },
  { id: 'type', label: 'Type' },
  { id: 'state', label: 'State' },
  { id: 'lastSeen', label: 'Last seen' },
];
const COLUMN_INDEX = new Map(COLUMNS.map((c, i) => [c.id, i]));
const LAST_SEEN = COLUMN_INDEX.get('lastSeen');

const HIGHLIGHT_MS = 10000;   // how long new rows and changed cells stay marked
const OVERSCAN = 24;          // rows kept in the document above and below the view
const RESORT_ABOVE = 2000;    // more moves than this in a frame: sort again instead

function addressSortKey(address) {
  const v4 = /^(\d+)\.(\d+)\.(\d+)\.(\d+)$/.exec(address);
  if (v4) return '4' + v4.slice(1).map((b) => b.padStart(3, '0')).join('');
  return address ? '6' + address.toLowerCase() : '9';
}

function stateText(port) {
  const parts = [port.enabled ? 'enabled' : 'disabled', port.dhcp ? 'DHCP' : 'static'];
  if (port.portNumber !== undefined) parts.push('port ' + port.portNumber);
  return parts.join(', ');
}

function addressesText(port, ipv6) {
  const ip = port.ipAddress || '';
  let mask = port.subnetMask || '';
  if (ipv6 && port.prefixLength !== undefined && port.prefixLength !== null) mask = String(port.prefixLength);
  let text = ip;
  if (mask) text += '/' + mask;
  if (port.gatewayAddress) text += ' gw ' + port.gatewayAddress;
  return text;
}

const PORT_BY_NAME = new Map(PORT_TYPES.map((pt) => [pt.name, pt]));

// The cells of one row. They are made when the row is drawn, sorted by a text
// column or searched, and not kept: 80,000 rows hold only their reader.
function cellsOf(reader, portName) {
  const pt = PORT_BY_NAME.get(portName);
  const port = pt ? portOf(reader, pt) : null;
  if (!port) {
    return [String(reader.deviceId ?? ''), '', '', String(reader.via || ''), '', '-', '', formatTime(reader.lastSeen)];
  }
  const ipv6 = pt.family === 'ipv6';
  return [
    String(reader.deviceId ?? ''),
    macOf(reader, pt.iface),
    addressesText(port, ipv6),
    String(port.interfaceAddress || reader.via || ''),
    ipv6 ? '' : String(port.text1 ?? ''),
    pt.name,
    stateText(port),
    formatTime(reader.lastSeen),
  ];
}

// The rows of a reader, one per port (a reader without ports keeps one row).
function rowsOfReader(reader) {
  const out = [];
  for (const pt of PORT_TYPES) {
    const port = portOf(reader, pt);
    if (port) out.push({ port: pt.name, address: port.ipAddress || '' });
  }
  if (out.length === 0) out.push({ port: '-', address: '' });
  return out;
}

// Replaces the text of a node that holds one text node, without a new node.
function setText(node, text) {
  const t = node.firstChild;
  if (t && t.nodeType === Node.TEXT_NODE && t === node.lastChild) {
    if (t.data !== text) t.data = text;
  } else {
    node.textContent = text;
  }
}

export class ReaderTable {
  constructor({ table, scroller, count, onOpen }) {
    this.table = table;
    this.tbody = table.tBodies[0];
    this.scroller = scroller;
    this.count = count;
    this.onOpen = onOpen;
    this.rows = new Map();        // row id -> row
    this.readers = new Map();     // reader key -> { reader, ids: [row id] }
    this.order = [];
    this.conflicts = new Map();   // reader key -> [text]
    this.sort = { column: 'deviceId', dir: 1 };
    this.filter = { text: '', subnet: () => true, port: '' };
    this.fullPending = true;
    this.moves = new Set();
    this.viewPending = false;
    this.frameRequested = false;
    this.rendered = new Map();    // row id -> tr, the rows in the document
    this.orderVersion = 0;
    this.window = { first: -1, last: -1, orderVersion: -1 };
    this.rowHeight = 0;
    this.highlightsLeft = 0;
    this.topSpacer = el('tr', { class: 'spacer', 'aria-hidden': 'true' }, el('td', { colspan: COLUMNS.length }));
    this.bottomSpacer = el('tr', { class: 'spacer', 'aria-hidden': 'true' }, el('td', { colspan: COLUMNS.length }));
    this.emptyRow = el('tr', { class: 'empty' }, el('td', { colspan: COLUMNS.length, text: 'No readers yet.' }));
    scroller.addEventListener('scroll', () => this.schedule(false), { passive: true });
    window.addEventListener('resize', () => this.schedule(false));
    this.tbody.addEventListener('click', (e) => {
      const tr = e.target.closest('tr[data-key]');
      if (tr) this.onOpen(tr.dataset.key, tr.dataset.port);
    });
    setInterval(() => this.expireHighlights(), 1000);
    this.buildHead();
  }

  buildHead() {
    const tr = this.table.tHead.rows[0];
    tr.replaceChildren();
    for (const col of COLUMNS) {
      const button = el('button', { type: 'button', class: 'sort', text: col.label });
      button.addEventListener('click', () => this.setSort(col.id));
      tr.append(el('th', { scope: 'col', 'data-column': col.id }, button));
    }
    this.updateSortMarks();
  }

  updateSortMarks() {
    for (const th of this.table.tHead.rows[0].cells) {
      const active = th.dataset.column === this.sort.column;
      th.setAttribute('aria-sort', active ? (this.sort.dir > 0 ? 'ascending' : 'descending') : 'none');
    }
  }

  setSort(column) {
    if (this.sort.column === column) this.sort.dir = -this.sort.dir;
    else this.sort = { column, dir: 1 };
    for (const row of this.rows.values()) row.sv = this.sortValue(row);
    this.updateSortMarks();
    this.schedule(true);
  }

  // Returns false when the subnet is not one.
  setFilter({ text, subnet, port }) {
    if (text !== undefined) this.filter.text = text.trim().toLowerCase();
    if (port !== undefined) this.filter.port = port;
    let ok = true;
    if (subnet !== undefined) {
      const predicate = parseSubnet(subnet);
      ok = predicate !== null;
      this.filter.subnet = predicate || (() => true);
    }
    this.schedule(true);
    return ok;
  }

  sortValue(row) {
    switch (this.sort.column) {
      case 'deviceId': return Number(row.reader.deviceId) || 0;
      case 'lastSeen': return Date.parse(row.reader.lastSeen) || 0;
      case 'addresses': return addressSortKey(row.address);
      case 'via': return addressSortKey(cellsOf(row.reader, row.port)[3]);
      default: return cellsOf(row.reader, row.port)[COLUMN_INDEX.get(this.sort.column)].toLowerCase();
    }
  }

  compare(a, b) {
    if (a.sv < b.sv) return -this.sort.dir;
    if (a.sv > b.sv) return this.sort.dir;
    return a.id < b.id ? -1 : a.id > b.id ? 1 : 0;
  }

  passes(row) {
    const f = this.filter;
    if (f.port && row.port !== f.port) return false;
    if (f.text) {
      row.search ??= cellsOf(row.reader, row.port).join('\u0001').toLowerCase();  // made when a text filter first needs it
      if (!row.search.includes(f.text)) return false;
    }
    return f.subnet(row.address);
  }

  // ---- the model -------------------------------------------------------

  conflictText(key) {
    const list = this.conflicts.get(key);
    return list ? list.join('; ') : '';
  }

  // Puts a reader's rows in the model; marks new rows and changed cells.
  putReader(reader, { fresh, removed = null }) {
    const key = String(reader.key);
    const now = performance.now();
    const before = this.readers.get(key);
    const ids = [];
    for (const r of rowsOfReader(reader)) {
      const id = key + '\u0000' + r.port;
      ids.push(id);
      let row = this.rows.get(id);
      if (!row) {
        row = { id, key, port: r.port, changedUntil: null, newUntil: fresh ? now + HIGHLIGHT_MS : 0, inOrder: false, version: 0 };
        if (fresh) this.highlightsLeft++;
        this.rows.set(id, row);
      } else if (!fresh && !row.removed) {
        const was = cellsOf(row.reader, row.port);
        const cells = cellsOf(reader, row.port);
        for (let c = 0; c < cells.length; c++) {
          if (c !== LAST_SEEN && cells[c] !== was[c]) {
            row.changedUntil ??= new Array(COLUMNS.length).fill(0);
            row.changedUntil[c] = now + HIGHLIGHT_MS;
            this.highlightsLeft++;
          }
        }
      } else if (fresh) {
        row.newUntil = now + HIGHLIGHT_MS;  // a removed reader that came back
        this.highlightsLeft++;
      }
      this.updateRow(row, () => {
        row.reader = reader;
        row.address = r.address;
        row.removed = removed;
        row.conflict = this.conflictText(key);
        row.search = null;
      });
    }
    if (before) {
      for (const old of before.ids) {
        if (!ids.includes(old)) this.dropRow(old);  // a port that no longer answers
      }
    }
    this.readers.set(key, { reader, ids });
  }

  // Applies change() to a row and keeps its place in the order right.
  updateRow(row, change) {
    if (this.fullPending) {
      change();
      row.sv = this.sortValue(row);
      row.version++;
      return;
    }
    const wasSv = row.sv;
    const wasPassing = row.inOrder;
    change();
    row.sv = this.sortValue(row);
    row.version++;
    if (wasPassing && this.passes(row) && wasSv === row.sv) {
      this.schedule(false);
      return;
    }
    if (wasPassing && !this.moves.has(row)) {
      row.oldSv = wasSv;
      this.moves.add(row);
    } else if (!wasPassing) {
      this.moves.add(row);
    }
    if (this.moves.size > RESORT_ABOVE) this.fullPending = true;
    this.schedule(false);
  }

  dropRow(id) {
    const row = this.rows.get(id);
    if (!row) return;
    this.rows.delete(id);
    row.dropped = true;
    if (!this.fullPending && row.inOrder) {
      if (!this.moves.has(row)) row.oldSv = row.sv;
      this.moves.add(row);
    }
    this.schedule(false);
  }

  snapshot(readers, conflicts) {
    this.rows.clear();
    this.readers.clear();
    this.setConflictList(conflicts || [], false);
    this.fullPending = true;
    for (const reader of readers) this.putReader(reader, { fresh: false });
    this.schedule(true);
  }

  add(readers) {
    for (const reader of readers) this.putReader(reader, { fresh: true });
  }

  change(list) {
    for (const item of list) {
      const reader = item.reader || item;
      const wasRemoved = this.readers.has(String(reader.key)) && this.rowOf(String(reader.key))?.removed;
      this.putReader(reader, { fresh: !!wasRemoved });
    }
  }

  remove(list) {
    for (const { key, reason } of list) {
      const entry = this.readers.get(String(key));
      if (!entry) continue;
      for (const id of entry.ids) {
        const row = this.rows.get(id);
        if (row) this.updateRow(row, () => { row.removed = reason || 'removed'; row.newUntil = 0; row.changedUntil = null; });
      }
    }
  }

  setConflictList(list, update = true) {
    const before = this.conflicts;
    this.conflicts = new Map();
    for (const c of list) {
      const text = c.kind + (c.address ? ' ' + c.address : '') + (c.detail ? ': ' + c.detail : '');
      for (const key of c.keys || []) {
        const k = String(key);
        if (!this.conflicts.has(k)) this.conflicts.set(k, []);
        this.conflicts.get(k).push(text);
      }
    }
    if (!update) return;
    for (const key of new Set([...before.keys(), ...this.conflicts.keys()])) {
      const entry = this.readers.get(key);
      if (!entry) continue;
      for (const id of entry.ids) {
        const row = this.rows.get(id);
        if (row) { row.conflict = this.conflictText(key); row.version++; }
      }
    }
    this.schedule(false);
  }

  rowOf(key) {
    const entry = this.readers.get(key);
    return entry ? this.rows.get(entry.ids[0]) : undefined;
  }

  reader(key) {
    return this.readers.get(key)?.reader;
  }

  isRemoved(key) {
    return this.rowOf(key)?.removed || null;
  }

  // ---- the order -------------------------------------------------------

  lowerBound(row, sv) {
    const saved = row.sv;
    row.sv = sv;
    let lo = 0;
    let hi = this.order.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (this.compare(this.order[mid], row) < 0) lo = mid + 1;
      else hi = mid;
    }
    row.sv = saved;
    return lo;
  }

  rebuildOrder() {
    const order = [];
    for (const row of this.rows.values()) {
      row.inOrder = this.passes(row);
      if (row.inOrder) order.push(row);
    }
    order.sort((a, b) => this.compare(a, b));
    this.order = order;
    this.orderVersion++;
    this.fullPending = false;
    this.moves.clear();
  }

  applyMoves() {
    this.orderVersion++;
    for (const row of this.moves) {
      if (row.inOrder) {
        const at = this.lowerBound(row, row.oldSv);
        if (this.order[at] === row) this.order.splice(at, 1);
        else { const i = this.order.indexOf(row); if (i >= 0) this.order.splice(i, 1); }
        row.inOrder = false;
      }
      delete row.oldSv;
      if (!row.dropped && this.passes(row)) {
        this.order.splice(this.lowerBound(row, row.sv), 0, row);
        row.inOrder = true;
      }
    }
    this.moves.clear();
  }

  // ---- the document ----------------------------------------------------

  schedule(full) {
    if (full) this.fullPending = true;
    this.viewPending = true;
    if (this.frameRequested) return;
    this.frameRequested = true;
    requestAnimationFrame(() => this.frame());
  }

  frame() {
    this.frameRequested = false;
    const full = this.fullPending;
    if (full) this.rebuildOrder();
    else if (this.moves.size) this.applyMoves();
    if (this.viewPending) this.render();
    this.viewPending = false;
    if (full) performance.mark('kalmo:table');
  }

  expireHighlights() {
    if (this.highlightsLeft > 0) this.schedule(false);
  }

  render() {
    const n = this.order.length;
    this.count.textContent = `${n} of ${this.rows.size} ports shown, ${this.readers.size} readers`;
    if (n === 0) {
      this.tbody.replaceChildren(this.emptyRow);
      this.window = { first: -1, last: -1, orderVersion: -1 };
      this.emptyRow.cells[0].textContent = this.rows.size ? 'No port matches the filter.' : 'No readers yet.';
      this.rendered.clear();
      return;
    }
    const rowHeight = this.rowHeight || 28;
    const head = this.table.tHead.offsetHeight;
    const top = Math.max(0, this.scroller.scrollTop - head);
    const first = Math.max(0, Math.floor(top / rowHeight) - OVERSCAN);
    const last = Math.min(n, Math.ceil((top + this.scroller.clientHeight) / rowHeight) + OVERSCAN);
    const now = performance.now();
    const w = this.window;
    if (w.first === first && w.last === last && w.orderVersion === this.orderVersion) {
      // The same rows in the same places: only their contents may change.
      let highlights = 0;
      for (let i = first; i < last; i++) {
        const row = this.order[i];
        highlights += this.updateTr(this.rendered.get(row.id), row, now);
      }
      this.highlightsLeft = highlights;
      return;
    }
    this.window = { first, last, orderVersion: this.orderVersion };
    const active = this.tbody.contains(document.activeElement) ? document.activeElement : null;
    const next = new Map();
    const trs = [];
    let highlights = 0;
    // Rows that stay keep their nodes (and the focus). After a jump, the
    // rows that come into view take over the nodes of those that leave:
    // fresh nodes for a whole window a jump pile up faster than the tab
    // collects them. A few rows at a time, as a wheel moves, get fresh nodes:
    // measured, moving nodes from one end to the other scrolls less smoothly
    // and takes more of the tab's memory.
    const wanted = new Set();
    for (let i = first; i < last; i++) wanted.add(this.order[i].id);
    const leaving = [];
    for (const [id, tr] of this.rendered) {
      if (!wanted.has(id)) leaving.push(tr);
    }
    const spare = leaving.length > OVERSCAN ? leaving : [];  // taken from leaving
    for (let i = first; i < last; i++) {
      const row = this.order[i];
      let tr = this.rendered.get(row.id);
      if (!tr) {
        tr = this.spareRow(spare, active) || this.makeRow();
        tr._version = -1;
      }
      highlights += this.updateTr(tr, row, now);
      next.set(row.id, tr);
      trs.push(tr);
    }
    this.highlightsLeft = highlights;
    this.topSpacer.style.height = first * rowHeight + 'px';
    this.bottomSpacer.style.height = (n - last) * rowHeight + 'px';
    this.topSpacer.hidden = first === 0;
    this.bottomSpacer.hidden = last === n;
    // Rows that stay keep their nodes (and the focus); only the others move.
    if (this.tbody.firstChild !== this.topSpacer || this.bottomSpacer.parentNode !== this.tbody) {
      this.tbody.replaceChildren(this.topSpacer, this.bottomSpacer);
    }
    for (const tr of leaving) if (tr.parentNode) tr.remove();
    let at = this.topSpacer.nextSibling;
    for (const tr of trs) {
      if (at === tr) at = at.nextSibling;
      else this.tbody.insertBefore(tr, at);
    }
    while (at && at !== this.bottomSpacer) {
      const after = at.nextSibling;
      at.remove();
      at = after;
    }
    this.rendered = next;
    if (active && active.isConnected) active.focus({ preventScroll: true });
    if (!this.rowHeight && trs.length) this.rowHeight = trs[0].getBoundingClientRect().height || 28;
  }

  // A node of a row that leaves the view, for one that comes into it (not
  // the one holding the focus, which stays with its row).
  spareRow(leaving, active) {
    while (leaving.length) {
      const tr = leaving.pop();
      if (active && tr.contains(active)) { tr.remove(); continue; }
      return tr;
    }
    return null;
  }

  // Every cell keeps one text node, whose text is replaced in place.
  makeRow() {
    if (!this.template) {
      const tr = el('tr');
      for (let c = 0; c < COLUMNS.length; c++) tr.append(el('td', {}, c === 0 ? null : document.createTextNode('')));
      tr.cells[0].append(el('button', { type: 'button', class: 'open' }, document.createTextNode('')),
        el('span', { class: 'conflict-mark' }, document.createTextNode('')));
      this.template = tr;
    }
    return this.template.cloneNode(true);
  }

  // Returns the number of live highlights on the row.
  updateTr(tr, row, now) {
    let live = 0;
    const isNew = row.newUntil > now;
    if (isNew) live++;
    tr.classList.toggle('new', isNew);
    if (row.changedUntil) {
      let any = false;
      for (let c = 0; c < COLUMNS.length; c++) {
        const on = row.changedUntil[c] > now;
        tr.cells[c].classList.toggle('changed', on);
        if (on) any = true;
      }
      if (any) live++;
      else row.changedUntil = null;
    } else if (tr._changed) {
      for (const td of tr.cells) td.classList.remove('changed');
    }
    tr._changed = !!row.changedUntil;
    if (tr._version === row.version) return live;
    tr._version = row.version;
    tr.dataset.key = row.key;
    tr.dataset.port = row.port;
    tr.classList.toggle('removed', !!row.removed);
    tr.classList.toggle('conflict', !!row.conflict);
    const titles = [];
    if (row.removed) titles.push('Removed: ' + row.removed);
    if (row.conflict) titles.push('Conflict: ' + row.conflict);
    if (titles.length) tr.title = titles.join('\n');
    else tr.removeAttribute('title');
    const cells = cellsOf(row.reader, row.port);
    const button = tr.cells[0].firstChild;
    setText(button, cells[0]);
    button.setAttribute('aria-label', `Open reader ${cells[0]} (${row.port})`);
    const mark = tr.cells[0].lastChild;
    setText(mark, row.conflict ? ' \u26a0 conflict' : '');
    mark.title = row.conflict || '';
    for (let c = 1; c < COLUMNS.length; c++) setText(tr.cells[c], cells[c]);
    if (row.removed) setText(tr.cells[COLUMN_INDEX.get('state')], 'removed: ' + row.removed);
    return live;
  }

  // The rows shown, in order, for the page's own checks.
  shownCount() {
    return this.order.length;
  }
}
