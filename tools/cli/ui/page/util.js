// Small helpers shared by the page's modules. Reader data only ever reaches
// the document through textContent and attribute setters.

// An element with attributes and children; strings become text nodes.
export function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs)) {
    if (value === undefined || value === null || value === false) continue;
    if (name === 'class') node.className = value;
    else if (name === 'text') node.textContent = value;
    else if (name.startsWith('on')) node.addEventListener(name.slice(2), value);
    else node.setAttribute(name, value === true ? '' : String(value));
  }
  for (const child of children) {
    if (child === undefined || child === null || child === false) continue;
    node.append(typeof child === 'string' ? document.createTextNode(child) : child);
  }
  return node;
}

export function clear(node) {
  node.replaceChildren();
}

// The four port types in the tool's order, with the blocks of the reader JSON
// that hold them.
export const PORT_TYPES = [
  { name: 'lan-ipv4', iface: 'lan', family: 'ipv4' },
  { name: 'wlan-ipv4', iface: 'wlan', family: 'ipv4' },
  { name: 'lan-ipv6', iface: 'lan', family: 'ipv6' },
  { name: 'wlan-ipv6', iface: 'wlan', family: 'ipv6' },
];

// The settings of one port of a reader, or undefined when the reader has not
// answered on it. Both shapes are read: nested (lan.ipv4, as the tool's JSON)
// and flat under the port-type name.
export function portOf(reader, port) {
  if (reader[port.name] && typeof reader[port.name] === 'object') return reader[port.name];
  const block = reader[port.iface];
  return block && typeof block === 'object' ? block[port.family] : undefined;
}

export function macOf(reader, iface) {
  const block = reader[iface];
  if (block && typeof block === 'object' && block.macAddress) return String(block.macAddress);
  const flat = reader[iface + 'Mac'];
  return flat ? String(flat) : '';
}

// Addresses for the subnet filter: IPv4 and IPv6 as arrays of 16-bit groups
// (IPv4 as two groups), or null.
export function parseIpv4(text) {
  const m = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(text);
  if (!m) return null;
  const b = m.slice(1).map(Number);
  if (b.some((x) => x > 255)) return null;
  return [(b[0] << 8) | b[1], (b[2] << 8) | b[3]];
}

export function parseIpv6(text) {
  if (!text || text.indexOf(':') < 0) return null;
  let t = text.trim();
  const pct = t.indexOf('%');
  if (pct >= 0) t = t.slice(0, pct);
  const halves = t.split('::');
  if (halves.length > 2) return null;
  const part = (s) => (s === '' ? [] : s.split(':'));
  const head = part(halves[0]);
  const tail = halves.length === 2 ? part(halves[1]) : [];
  const groups = [];
  const push = (list) => {
    for (const g of list) {
      if (g.indexOf('.') >= 0) {
        const v4 = parseIpv4(g);
        if (!v4) return false;
        groups.push(...v4);
      } else {
        if (!/^[0-9a-fA-F]{1,4}$/.test(g)) return false;
        groups.push(parseInt(g, 16));
      }
    }
    return true;
  };
  if (!push(head)) return null;
  const headLen = groups.length;
  if (!push(tail)) return null;
  if (halves.length === 2) {
    const missing = 8 - groups.length;
    if (missing < 1) return null;
    groups.splice(headLen, 0, ...new Array(missing).fill(0));
  }
  return groups.length === 8 ? groups : null;
}

// A subnet filter: "10.77.0.0/24", "fd00::/64", or a bare address (all bits).
// Returns a predicate over address texts, or null when the text is not one.
export function parseSubnet(text) {
  const t = text.trim();
  if (t === '') return () => true;
  const slash = t.indexOf('/');
  const addr = slash >= 0 ? t.slice(0, slash) : t;
  const v4 = parseIpv4(addr);
  const groups = v4 || parseIpv6(addr);
  if (!groups) return null;
  const bits = groups.length * 16;
  let prefix = bits;
  if (slash >= 0) {
    const p = t.slice(slash + 1);
    if (!/^\d{1,3}$/.test(p) || Number(p) > bits) return null;
    prefix = Number(p);
  }
  const parse = v4 ? parseIpv4 : parseIpv6;
  return (address) => {
    const other = address ? parse(address) : null;
    if (!other) return false;
    let left = prefix;
    for (let i = 0; left > 0; i++, left -= 16) {
      const take = Math.min(16, left);
      const mask = (0xffff << (16 - take)) & 0xffff;
      if ((groups[i] & mask) !== (other[i] & mask)) return false;
    }
    return true;
  };
}

// A download of a text made by the page (the API needs its headers, so a plain
// link to it cannot work).
export function download(name, type, text) {
  const url = URL.createObjectURL(new Blob([text], { type }));
  const a = el('a', { href: url, download: name, hidden: true });
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
}

// Readers answer within the same few seconds, so most of a snapshot's times
// are the same texts: each is converted once.
const timeTexts = new Map();

export function formatTime(iso) {
  if (!iso) return '';
  let text = timeTexts.get(iso);
  if (text === undefined) {
    if (timeTexts.size > 10000) timeTexts.clear();
    text = convertTime(iso);
    timeTexts.set(iso, text);
  }
  return text;
}

function convertTime(iso) {
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return String(iso);
  const pad = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ` +
    `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
}
