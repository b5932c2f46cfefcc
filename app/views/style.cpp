/*
 * Holds the CSS of the app's window as one constant string and hands it out through stylesheet().
 * Colours are custom properties: :root sets the dark palette, body.light overrides the same names,
 * and the rules below mostly refer to them through var(). A new colour therefore needs a value in
 * both blocks, or the light theme inherits the dark one. The rules meet the views only through
 * class names, such as "item selected" or "item-meta busy" built by the sidebar, so a class
 * renamed on one side silently loses its styling until the other side follows.
 */
#include "app/views/style.hpp"

namespace velmorin::views::style {

namespace {

// The raw literal runs to its closing css delimiter, so quotes and parentheses need no escapes.
// Rule order matters, since the later of two equally specific rules wins: .title-input appears
// twice, and its later padding of 1px 6px applies. The --kit-* aliases sit on body because var()
// resolves where it is declared; on :root they would keep the dark values under body.light.
// .part.cut.focus repeats the stripes because .part.focus would otherwise replace the background
// of .part.cut. The -16px -20px margin of .shared-pane cancels the padding of .main, so the two
// change together.
constexpr std::string_view kStylesheet = R"css(
:root {
  --bg: #18181b; --panel: #1f1f23; --panel-2: #27272c; --line: #34343b; --text: #e7e7ea; --dim: #9a9aa3;
  --accent: #5eb3f6; --wave: #7c8aa0; --wave-detail: #8fb4d9; --playhead: #ff6b5b; --bad: #f28b82;
  --ok: #6fd08c; --todo: #f2c25b; --enc: #be8cff; --on-accent: #111; --bad-bg: #2c1f1f;
  --mono: 'SF Mono', 'Menlo', 'Monaco', 'Cascadia Code', 'Fira Code', 'Consolas', monospace;
  color-scheme: dark;
}
body.light {
  --bg: #f6f6f8; --panel: #ffffff; --panel-2: #ededf1; --line: #d4d4db; --text: #1b1b1f; --dim: #5a5a64;
  --accent: #1d6bb3; --wave: #8c97aa; --wave-detail: #3d76b3; --playhead: #d63a2a; --bad: #bf3328;
  --ok: #1d7e46; --todo: #926400; --enc: #7a3fd0; --on-accent: #fff; --bad-bg: #fdecea;
  color-scheme: light;
}
body {
  --kit-bar: var(--panel); --kit-line: var(--line); --kit-hover: var(--panel-2); --kit-text: var(--text);
  --kit-muted: var(--dim); --kit-accent: var(--accent); --kit-on-accent: var(--on-accent);
}
*, *::before, *::after { box-sizing: border-box; }
button, input, select, textarea { font-family: inherit; }
html, body {
  margin: 0; height: 100%; background: var(--bg); color: var(--text);
  font: 13px/1.4 var(--mono); user-select: none; -webkit-user-select: none; cursor: default;
}
button {
  background: var(--panel-2); color: var(--text); border: 1px solid var(--line); border-radius: 7px;
  padding: 7px 14px; font: 12px var(--mono);
}
button:hover { border-color: var(--dim); }
button.primary { border-color: var(--accent); color: var(--accent); }
button.danger { border-color: var(--bad); color: var(--bad); }
button:disabled { opacity: 0.45; }
button kbd { margin-left: 6px; }
.app {
  display: grid; grid-template-columns: 280px 1fr; outline: none;
  /* Nothing of the page lies under the kit's banners. */
  margin-top: var(--kit-banners-h, 0px);
  height: calc(100vh - var(--kit-header-h) - var(--kit-banners-h, 0px) - var(--kit-consent-h, 0px));
}
.app.resizing, .app.resizing * { cursor: col-resize !important; user-select: none; -webkit-user-select: none; }
.main { display: flex; flex-direction: column; gap: 12px; padding: 16px 20px; min-width: 0; overflow: hidden; }
.shared-pane { flex: 1; overflow: auto; margin: -16px -20px; }
.error {
  position: fixed; right: 16px; bottom: calc(16px + var(--kit-consent-h, 0px)); z-index: 60; max-width: min(520px, 100vw - 32px);
  background: var(--bad-bg); border: 1px solid var(--bad); color: var(--bad); border-radius: 6px;
  padding: 8px 12px; box-shadow: 0 4px 16px rgba(0, 0, 0, 0.3); cursor: pointer;
  user-select: text; -webkit-user-select: text;
}
.dim { color: var(--dim); }
kbd {
  font: 11px var(--mono); background: var(--panel-2); border: 1px solid var(--line); border-radius: 4px;
  padding: 0 5px; color: var(--text);
}

/* The editor's message in place of its page; a track's untitled name is
   "title empty" too and stays a line of its row. */
.main > .empty { color: var(--dim); padding: 40px 0; text-align: center; }
.main > .empty.bad { color: var(--bad); }
.progress { width: 320px; height: 4px; margin: 10px auto 0; border-radius: 2px; background: var(--panel-2); overflow: hidden; }
.progress > div { height: 100%; background: var(--accent); }
.progress.small { width: 140px; margin: 0; }
.file-name { display: flex; align-items: center; gap: 6px; min-width: 0; }
.file-name .title {
  font-size: 17px; font-weight: 600; margin: 0; min-width: 0; flex: 0 1 auto;
  white-space: nowrap; overflow: hidden; text-overflow: ellipsis;
}
.name-input { flex: 1; min-width: 0; max-width: 640px; font-size: 17px; font-weight: 600; }
.title-input {
  background: var(--bg); color: var(--text); border: 1px solid var(--accent); border-radius: 4px; padding: 2px 6px;
  outline: none; user-select: text; -webkit-user-select: text;
}
.file-name .hint { font-size: 12px; margin-left: 6px; white-space: nowrap; }
.file-name .applying { font-size: 12px; white-space: nowrap; }
button.rename { background: none; border: none; color: var(--dim); padding: 2px 6px; font-size: 14px; }
button.rename:hover { color: var(--text); }
.spacer { flex: 1; }
.info { display: flex; flex-wrap: wrap; gap: 6px; }
.chip {
  border-radius: 999px; background: var(--panel-2); border: 1px solid var(--line); padding: 2px 9px;
  font-size: 12px; color: var(--dim); font-variant-numeric: tabular-nums;
}
.review {
  display: flex; flex-wrap: wrap; justify-content: space-between; align-items: center; gap: 8px 16px;
  padding: 8px 12px; background: var(--panel); border: 1px solid var(--line); border-radius: 6px;
}
.review-status, .detect { display: flex; flex-wrap: wrap; align-items: center; gap: 10px; }
.count { color: var(--dim); font-variant-numeric: tabular-nums; }
.count.ok { color: var(--ok); }
.count.todo { color: var(--todo); }
.current-split { font-variant-numeric: tabular-nums; }
.current-split.ok { color: var(--ok); }
.detect button:not(.primary) { padding-left: 7px; padding-right: 7px; }
.detect .value { min-width: 48px; text-align: center; font-variant-numeric: tabular-nums; }
.keys { display: flex; flex-wrap: wrap; gap: 6px 16px; font-size: 12px; color: var(--dim); }

.modal-backdrop { background: rgba(0, 0, 0, 0.55); z-index: 100; }
.modal {
  width: min(460px, 100vw - 32px); max-height: 84vh; overflow-y: auto; background: var(--panel);
  border: 1px solid var(--line); border-radius: 12px; outline: none;
}
.modal-head {
  display: flex; justify-content: space-between; align-items: center; gap: 10px; padding: 13px 16px;
  border-bottom: 1px solid var(--line);
}
.modal-head h2 { font-size: 13px; font-weight: 600; color: var(--text); margin: 0; }
.modal-close {
  background: none; border: none; color: var(--dim); font-size: 19px; line-height: 1; cursor: pointer; padding: 0;
}
.modal-close:hover { color: var(--text); }
.modal-body { display: flex; flex-direction: column; padding: 16px; gap: 13px; }
.modal-body p { margin: 0; }
.modal-actions { display: flex; justify-content: flex-end; gap: 8px; }
.delete-name { font-weight: 600; overflow-wrap: anywhere; word-break: break-all; }

.sidebar {
  position: relative; display: flex; flex-direction: column; min-height: 0; background: var(--panel);
  border-right: 1px solid var(--line);
}
.sidebar .folder {
  font-size: 12px; color: var(--dim); white-space: nowrap; overflow: hidden; text-overflow: ellipsis; padding: 8px 12px;
}
.sidebar .hint { color: var(--dim); padding: 16px 12px; }
.queue { flex: 1; overflow-y: auto; min-height: 0; }
.sidebar-edge {
  position: absolute; top: 0; bottom: 0; right: -4px; width: 8px; cursor: col-resize; z-index: 5;
  display: flex; align-items: center; justify-content: center;
}
.sidebar-edge::before {
  content: ""; position: absolute; top: 0; bottom: 0; left: 3px; width: 2px; background: transparent;
}
.sidebar-edge::after {
  content: ""; width: 2px; height: 2px; border-radius: 1px; background: var(--dim);
  box-shadow: 0 -5px 0 var(--dim), 0 5px 0 var(--dim);
}
.sidebar-edge:hover::before, .app.resizing .sidebar-edge::before { background: var(--accent); }
.sidebar-edge:hover::after, .app.resizing .sidebar-edge::after {
  background: var(--accent); box-shadow: 0 -5px 0 var(--accent), 0 5px 0 var(--accent);
}
.item {
  display: flex; align-items: center; gap: 8px; padding: 7px 12px; border-left: 3px solid transparent; cursor: pointer;
}
.item:hover, .item.selected { background: var(--panel-2); }
.item.selected { border-left-color: var(--accent); }
.item-name { flex: 1; min-width: 0; white-space: nowrap; overflow: hidden; text-overflow: ellipsis; }
.item-meta { font-size: 12px; font-variant-numeric: tabular-nums; color: var(--dim); white-space: nowrap; }
.item-meta.busy { color: var(--accent); }
.item-meta.bad { color: var(--bad); }
.item-meta.ok { color: var(--ok); }
.item-meta.todo { color: var(--todo); }
.dot { width: 7px; height: 7px; border-radius: 50%; border: 1px solid var(--dim); flex-shrink: 0; }
.dot.active { background: var(--accent); }
.dot.done { background: var(--ok); }
.dot.flagged { background: var(--todo); }
.item-trash {
  visibility: hidden; border: 1px solid transparent; background: none; padding: 1px 5px; font-size: 12px;
}
.item-trash svg {
  display: block; width: 13px; height: 13px; fill: none; stroke: currentColor; stroke-width: 1.3;
  stroke-linecap: round; stroke-linejoin: round;
}
.item:hover .item-trash { visibility: visible; }
.item-trash:hover { border-color: var(--bad); }
.sidebar-foot { border-top: 1px solid var(--line); padding: 10px 12px; display: flex; align-items: center; gap: 8px; }
.sidebar-foot .dim { flex: 1; }
.sidebar-foot button.primary { width: 100%; }

.overview, .detail-wave {
  position: relative; background: var(--panel); border: 1px solid var(--line); border-radius: 6px; overflow: hidden;
}
.overview { height: 64px; flex-shrink: 0; }
.detail { display: flex; flex-direction: column; flex: 1; min-height: 140px; }
.detail-wave { flex: 1; }
.wave { position: absolute; inset: 0; width: 100%; height: 100%; pointer-events: none; }
.wave path { fill: var(--wave); }
.detail .wave path { fill: var(--wave-detail); }
.wave .axis { stroke: var(--line); stroke-width: 1px; vector-effect: non-scaling-stroke; }
.window {
  position: absolute; top: 0; bottom: 0; pointer-events: none;
  background: color-mix(in srgb, var(--accent) 14%, transparent);
  border-left: 1px solid color-mix(in srgb, var(--accent) 50%, transparent);
  border-right: 1px solid color-mix(in srgb, var(--accent) 50%, transparent);
}
.ruler { position: relative; height: 18px; color: var(--dim); font-size: 11px; font-variant-numeric: tabular-nums; }
.tick {
  position: absolute; bottom: 2px; padding-left: 4px; border-left: 1px solid var(--line); white-space: nowrap;
}
.marker, .silence, .part, .track-label-slot, .playhead, .ab-window {
  position: absolute; top: 0; bottom: 0; pointer-events: none;
}
.marker { width: 0; border-left: 1px dashed var(--todo); }
.marker.confirmed { border-left: 1px solid var(--ok); }
.detail .marker { border-left-width: 2px; margin-left: -1px; }
.marker.current, .detail .marker.current { border-left-width: 3px; box-shadow: 0 0 4px var(--todo); }
.marker.confirmed.current { box-shadow: 0 0 4px var(--ok); }
.silence {
  background: color-mix(in srgb, var(--todo) 6%, transparent);
  border-left: 1px dashed color-mix(in srgb, var(--todo) 25%, transparent);
  border-right: 1px dashed color-mix(in srgb, var(--todo) 25%, transparent);
}
.silence.cut {
  background: repeating-linear-gradient(45deg, color-mix(in srgb, var(--bad) 22%, transparent) 0 4px,
    color-mix(in srgb, var(--bad) 8%, transparent) 4px 8px);
  border-left: 1px solid color-mix(in srgb, var(--bad) 60%, transparent);
  border-right: 1px solid color-mix(in srgb, var(--bad) 60%, transparent);
}
.silence.kept {
  background: color-mix(in srgb, var(--ok) 12%, transparent);
  border-left: 1px solid color-mix(in srgb, var(--ok) 50%, transparent);
  border-right: 1px solid color-mix(in srgb, var(--ok) 50%, transparent);
}
.part { overflow: hidden; }
.part.cut {
  background: repeating-linear-gradient(135deg, color-mix(in srgb, var(--bad) 30%, transparent) 0 6px,
    color-mix(in srgb, var(--bg) 55%, transparent) 6px 12px);
  box-shadow: inset 0 0 0 1px color-mix(in srgb, var(--bad) 70%, transparent);
}
.part.focus { background: color-mix(in srgb, var(--accent) 10%, transparent); box-shadow: inset 0 -3px 0 var(--accent); }
.part.cut.focus {
  background: repeating-linear-gradient(135deg, color-mix(in srgb, var(--bad) 30%, transparent) 0 6px,
    color-mix(in srgb, var(--bg) 55%, transparent) 6px 12px);
  box-shadow: inset 0 0 0 1px color-mix(in srgb, var(--bad) 70%, transparent), inset 0 -3px 0 var(--bad);
}
.part-label {
  position: absolute; left: 50%; bottom: 6px; transform: translateX(-50%); font-size: 12px; font-weight: bold;
  background: var(--accent); color: var(--on-accent); border-radius: 4px; padding: 1px 6px; white-space: nowrap;
}
.part.cut .part-label { background: var(--bad); }
.track-label-slot { bottom: auto; overflow: hidden; }
.track-label {
  display: inline-block; max-width: calc(100% - 4px); font-size: 11px; font-weight: bold; color: var(--on-accent);
  background: var(--dim); border-radius: 0 0 4px 0; padding: 1px 5px;
  white-space: nowrap; overflow: hidden; text-overflow: ellipsis; vertical-align: top;
}
.track-label.suggested { background: var(--todo); }
.track-label.confirmed { background: var(--ok); }
.playhead { width: 2px; margin-left: -1px; background: var(--playhead); }
.ab-window {
  background: color-mix(in srgb, var(--enc) 14%, transparent);
  border-left: 1px solid color-mix(in srgb, var(--enc) 70%, transparent);
  border-right: 1px solid color-mix(in srgb, var(--enc) 70%, transparent);
}
.ab-window.preparing {
  background: repeating-linear-gradient(90deg, color-mix(in srgb, var(--enc) 8%, transparent) 0 8px,
    transparent 8px 16px);
}
.seek-layer { position: absolute; inset: 0; cursor: text; }
.seek-layer.grab { cursor: ew-resize; }

.transport { display: flex; align-items: center; gap: 10px; }
.transport .play { width: 44px; font-size: 14px; }
.transport .time { font-size: 18px; font-variant-numeric: tabular-nums; }
.transport .time.dim { color: var(--dim); font-size: 14px; }
.transport .spacer { flex: 1; }
.transport .zoom { color: var(--dim); text-align: center; min-width: 80px; font-variant-numeric: tabular-nums; }
button.preview.on {
  border-color: var(--accent); color: var(--accent); background: color-mix(in srgb, var(--accent) 12%, transparent);
}
.ab-status { display: flex; align-items: center; gap: 6px; font-size: 12px; }
.ab-side { padding: 1px 8px; border-radius: 999px; border: 1px solid var(--line); color: var(--dim); }
.ab-side.on { background: var(--accent); border-color: var(--accent); color: var(--on-accent); }
.ab-side.on.enc { background: var(--enc); border-color: var(--enc); }
.export-bar { display: flex; flex-wrap: wrap; gap: 10px; align-items: center; }
select.profile {
  font: inherit; color: var(--text); background: var(--panel-2); border: 1px solid var(--line); border-radius: 6px;
  padding: 5px 8px;
}
select.profile:disabled { opacity: 0.45; }
.warnings { display: flex; flex-direction: column; gap: 2px; font-size: 12px; color: var(--todo); margin-top: -4px; }
.loud { font-size: 12px; color: var(--dim); font-variant-numeric: tabular-nums; }
.loud.hot { color: var(--bad); }
.ok { color: var(--ok); }
.bad { color: var(--bad); }
.spacer { flex: 1; }
.ab-button.dim { color: var(--dim); }

.tracks {
  max-height: 180px; overflow-y: auto; border: 1px solid var(--line); border-radius: 6px; flex: 0 0 auto;
}
.track {
  display: grid; grid-template-columns: 36px 110px 60px minmax(0, 1fr) 48px 44px 80px 28px; gap: 8px;
  align-items: center; padding: 3px 10px; font-variant-numeric: tabular-nums; border-bottom: 1px solid var(--line);
  cursor: pointer;
}
.track:last-child { border-bottom: none; }
.track:hover { background: var(--panel-2); }
.track.current { background: var(--panel-2); box-shadow: inset 3px 0 0 var(--accent); }
.track .num, .track .len { color: var(--dim); }
.badge { font-size: 11px; color: var(--dim); justify-self: start; }
.badge.ok { color: var(--ok); }
.badge.todo { color: var(--todo); }
.title-cell { display: flex; gap: 6px; align-items: center; min-width: 0; }
.title-cell .title { min-width: 0; overflow: hidden; white-space: nowrap; text-overflow: ellipsis; }
.title.empty { color: var(--dim); font-style: italic; }
.rename {
  visibility: hidden; padding: 0 5px; font-size: 12px; color: var(--dim); border: 1px solid transparent;
  background: transparent;
}
.track:hover .rename, .track.current .rename { visibility: visible; }
.rename:hover { color: var(--text); border-color: var(--line); }
.dropped-row .title, .dropped-row .t, .dropped-row .len { text-decoration: line-through; color: var(--dim); }
.title-input {
  font: inherit; color: var(--text); background: var(--bg); border: 1px solid var(--accent); border-radius: 4px;
  padding: 1px 6px; min-width: 0; user-select: text; -webkit-user-select: text;
}
.drop-toggle {
  padding: 0 6px; font-size: 11px; color: var(--dim); border: 1px solid transparent; background: transparent;
}
.track:hover .drop-toggle, .dropped-row .drop-toggle { border-color: var(--line); }
.lufs, .peak { font-size: 12px; color: var(--dim); text-align: right; }
.lufs.hot, .peak.hot { color: var(--bad); }
textarea {
  font: 12px/1.5 var(--mono); color: var(--text); background: var(--bg); border: 1px solid var(--line);
  border-radius: 6px; padding: 8px; resize: vertical; user-select: text; -webkit-user-select: text;
}
textarea:focus { border-color: var(--accent); outline: none; }
.match.ok { color: var(--ok); }
.match.todo { color: var(--todo); }
/* A scrolling box clips what lies outside it, and a number drawn outside
   its item is wider than the padding: the numbers go inside the items. */
ol.preview {
  margin: 0; padding-left: 22px; max-height: 150px; overflow-y: auto; color: var(--text);
  list-style-position: inside;
}

.segmented { display: flex; align-self: flex-start; border: 1px solid var(--line); border-radius: 7px; overflow: hidden; }
.segmented button { border: none; border-radius: 0; padding: 4px 14px; background: transparent; color: var(--dim); }
.segmented button + button { border-left: 1px solid var(--line); }
.segmented button.on { background: var(--panel-2); color: var(--text); }
.modal input.url {
  font: 12px var(--mono); color: var(--text); background: var(--bg); border: 1px solid var(--line);
  border-radius: 6px; padding: 8px 10px; user-select: text; -webkit-user-select: text;
}
.modal input.url:focus { border-color: var(--accent); outline: none; }
.download, .download-log {
  display: flex; flex-direction: column; gap: 6px; font-size: 12px; padding: 8px 12px;
  border-bottom: 1px solid var(--line);
}
.download-row { display: flex; align-items: center; gap: 8px; }
.download .progress { width: 100%; height: 4px; margin: 0; border-radius: 2px; background: var(--panel-2); overflow: hidden; }
.download .progress > div { height: 100%; background: var(--accent); }
.progress.indeterminate > div { animation: download-pulse 1.2s ease-in-out infinite alternate; }
@keyframes download-pulse { from { opacity: 0.25; } to { opacity: 0.8; } }
.download-log button { padding: 1px 8px; font-size: 12px; }
.download-error { color: var(--bad); overflow-wrap: anywhere; user-select: text; -webkit-user-select: text; }
.log {
  display: flex; flex-direction: column-reverse; max-height: 180px; overflow-y: auto; padding: 6px 8px;
  background: var(--bg); border: 1px solid var(--line); border-radius: 6px; font: 11px/1.45 var(--mono);
  color: var(--dim); white-space: pre-wrap; word-break: break-all; user-select: text; -webkit-user-select: text;
}

.video-preview {
  position: relative; display: flex; flex: 0 1 36vh; min-height: 120px; align-items: center; justify-content: center;
  background: #000; border: 1px solid var(--line); border-radius: 6px; overflow: hidden;
}
.video-preview video { height: 100%; max-width: 100%; object-fit: contain; cursor: pointer; }
.video-failed {
  position: absolute; inset: 0; display: flex; align-items: center; justify-content: center; text-align: center;
  padding: 0 24px; color: var(--dim);
}
)css";

}  // namespace

// Returns a view of the literal, without copying it. The literal has static storage, so the view
// stays valid for the whole run and a caller may keep it, but the text cannot be modified through
// it. Each call yields the same text whatever the theme: switching between dark and light is a
// matter of the light class on body, not of asking for another stylesheet. The height of .app also
// counts on --kit-header-h being defined by the page, as it has no fallback there, while the
// banner and consent heights fall back to 0px.
std::string_view stylesheet() { return kStylesheet; }

}  // namespace velmorin::views::style
