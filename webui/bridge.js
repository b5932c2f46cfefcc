
(() => {
  'use strict';
  const SVG = 'http://www.w3.org/2000/svg';
  const handler = window.webkit.messageHandlers.webui;
  const post = (message) => handler.postMessage(JSON.stringify(message));
  const nodes = new Map();
  const installed = new Set();
  const stats = { created: 0, removed: 0 };

  const own = (node, id) => { node.__webui = { id, kinds: null }; nodes.set(id, node); stats.created++; };

  const forget = (node) => {
    const w = node.__webui;
    if (w) { nodes.delete(w.id); if (w.kinds && 'resize' in w.kinds) resizes.unobserve(node); stats.removed++; }
    for (let c = node.firstChild; c; c = c.nextSibling) forget(c);
  };

  const modifiers = (e, d) => { d.alt = e.altKey; d.ctrl = e.ctrlKey; d.meta = e.metaKey; d.shift = e.shiftKey; };

  const dataOf = (e) => {
    const d = {};
    const t = e.target;
    if (e instanceof MouseEvent) {
      d.cx = e.clientX; d.cy = e.clientY; d.ox = e.offsetX; d.oy = e.offsetY;
      d.button = e.button; d.buttons = e.buttons; modifiers(e, d);
    }
    if (e instanceof WheelEvent) { d.dx = e.deltaX; d.dy = e.deltaY; d.dz = e.deltaZ; d.mode = e.deltaMode; }
    if (e instanceof KeyboardEvent) { d.key = e.key; d.code = e.code; d.repeat = e.repeat; modifiers(e, d); }
    if ((e.type === 'input' || e.type === 'change') && t) {
      if ('value' in t) d.value = String(t.value);
      if ('checked' in t) d.checked = !!t.checked;
      if (t.type === 'file') d.file = true;
    }
    if (t instanceof HTMLMediaElement) {
      d.currentTime = t.currentTime; d.duration = isFinite(t.duration) ? t.duration : null;
      d.readyState = t.readyState; d.paused = t.paused;
    }
    if (e.type === 'scroll' && t && t.nodeType === 1) { d.scrollTop = t.scrollTop; d.scrollLeft = t.scrollLeft; }
    return d;
  };

  // One listener per kind, in the capture phase, so that it sees events
  // that do not bubble too; whether the default is prevented is decided here
  // and now from the flags the elements carry.
  const onEvent = (e) => {
    let first = null, prevent = false, any = false;
    for (let n = e.target; n; n = n.parentNode) {
      const w = n.__webui;
      if (w) {
        if (first === null) first = w.id;
        const k = w.kinds && w.kinds[e.type];
        if (k !== undefined) { any = true; if (k) prevent = true; }
      }
      if (!e.bubbles) break;
    }
    if (prevent) e.preventDefault();
    if (any) post({ node: first, kind: e.type, bubbles: e.bubbles, data: dataOf(e) });
  };

  const install = (kind) => {
    if (installed.has(kind)) return;
    installed.add(kind);
    document.addEventListener(kind, onEvent, { capture: true, passive: false });
  };

  const resizes = new ResizeObserver((entries) => {
    for (const entry of entries) {
      const w = entry.target.__webui;
      if (!w) continue;
      post({ node: w.id, kind: 'resize', bubbles: false,
             data: { w: entry.contentRect.width, h: entry.contentRect.height } });
    }
  });

  // The host learns the accept list of the file input that opens its dialog,
  // since WebKit hands it only the MIME types.
  document.addEventListener('click', (e) => {
    const t = e.target;
    if (t instanceof HTMLInputElement && t.type === 'file') {
      post({ chooser: { accept: t.accept || '', multiple: !!t.multiple } });
    }
  }, { capture: true });

  // The host reads the key presses of an element that takes them from the
  // toolkit while the focus is inside it, so it follows the focus: the
  // nearest element of its own around what has it, 0 for none.
  const ownerOf = (n) => { for (; n; n = n.parentNode) if (n.__webui) return n.__webui.id; return 0; };
  document.addEventListener('focusin', (e) => post({ focus: ownerOf(e.target) }), { capture: true });
  document.addEventListener('focusout', (e) => { if (!e.relatedTarget) post({ focus: 0 }); }, { capture: true });

  const apply = (ops) => {
    const active = document.activeElement;
    let selection = null;
    try { if (active && 'selectionStart' in active) selection = [active.selectionStart, active.selectionEnd]; } catch (_) {}
    for (const op of ops) {
      const id = op[1];
      switch (op[0]) {
        case 'c': own(op[3] ? document.createElementNS(SVG, op[2]) : document.createElement(op[2]), id); break;
        case 't': own(document.createTextNode(op[2]), id); break;
        case 'm': own(document.createComment(''), id); break;
        case 'i': nodes.get(id).insertBefore(nodes.get(op[2]), op[3] ? nodes.get(op[3]) : null); break;
        case 'd': { const n = nodes.get(id); if (n) { n.remove(); forget(n); } break; }
        case 's': nodes.get(id).data = op[2]; break;
        case 'a': nodes.get(id).setAttribute(op[2], op[3]); break;
        case 'r': nodes.get(id).removeAttribute(op[2]); break;
        case 'p': nodes.get(id)[op[2]] = op[3]; break;
        case 'q': { const n = nodes.get(id); n[op[2]] = typeof n[op[2]] === 'boolean' ? false : ''; break; }
        case 'l': {
          const n = nodes.get(id), w = n.__webui;
          w.kinds = w.kinds || {};
          if (op[2] === 'resize') { if (!('resize' in w.kinds)) resizes.observe(n); } else install(op[2]);
          w.kinds[op[2]] = op[3] === 1;
          break;
        }
        case 'u': {
          const n = nodes.get(id), w = n.__webui;
          if (w.kinds && op[2] in w.kinds) { delete w.kinds[op[2]]; if (op[2] === 'resize') resizes.unobserve(n); }
          break;
        }
      }
    }
    // Moving a node takes it out of the document for a moment, which drops
    // the focus: a reordered list gives it back with the caret where it was.
    if (active && active !== document.activeElement && active.isConnected) {
      active.focus({ preventScroll: true });
      if (selection) { try { active.setSelectionRange(selection[0], selection[1]); } catch (_) {} }
    }
  };

  const element = (id) => {
    const n = nodes.get(id);
    if (!n || !n.isConnected) throw new Error('The element is not in the page.');
    return n;
  };

  window.webuiBridge = {
    stats,
    apply: (text) => apply(JSON.parse(text)),
    rect: (id) => {
      const r = element(id).getBoundingClientRect();
      return { x: r.x, y: r.y, width: r.width, height: r.height };
    },
    focus: (id) => { element(id).focus(); },
    send: (id, value) => post({ eval: id, value: value === undefined ? null : value }),
  };

  const start = () => { nodes.set(0, document.body); post({ ready: true }); };
  if (document.body) start(); else document.addEventListener('DOMContentLoaded', start, { once: true });
})();
