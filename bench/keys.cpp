// A key press as the user sees it: the program itself in its real window under
// Xvfb, on a recording made now by sox with silences the analysis splits at;
// each key is timed from its press to the first change of the screen where the
// review line sits. Side by side, interleaved round by round, two references
// in windows of the same size, each a WebKitGTK page of its own process that
// makes the change of the review line by hand in its key handler:
// - the same-document page holds the program's own page as it stood on this
//   recording at this size (bench/keys_page.html: the markup with its
//   stylesheets, the waveforms, sidebar, export bar and track list, taken
//   from the running program's page with its bridge script left out), and
//   besides the review line moves or hands on the current split's markers in
//   both waveform views as the program does, moves the overview's view,
//   playhead and track in focus and the transport's time with them, and at
//   Enter counts the kept split where the program does. The ratio against it
//   is what the program adds to the page's own style, layout and paint of
//   that document:
//   reading the key, the message to the host, the operation, the render and
//   the patch;
// - the one-line page holds the review line alone, the floor of any page on
//   this display; its figures are shown beside, without a goal.
// Keys: Tab (review the next split; Shift+Tab, the previous one, every other
// round), period and comma (move the split later, earlier) and Control+Z
// (undo). Tab, Enter and undo move the detail view onto the split they
// select, which draws its waveform anew: the same-document page draws it anew
// too, the one-line page has none.
// Then T opens the current track's title field, two letters are typed in it
// one by one, each timed to the field's change, and a burst of 54 letters at
// 83 a second follows, timed from its last key to the field's last change;
// Escape closes the field.
// Two recordings in turn: the short one the snapshot was taken on, and a long
// one of 3 hours with 300 splits (8 kHz mono, so that sox makes it and the
// program analyses it in seconds), where the program has 301 tracks and 300
// markers and a key must still cost only what it changes. On the long one
// Enter (keep the split, review the next) and M (add a split at the playhead)
// with its undo are timed too, and the same-document page is the snapshot
// with its markers and silences made as many as the long recording has and
// its track rows as the program puts them in the page (those around the
// current one, and a gap for the others).
// First figures on the long recording, at a load of 21 on 8 cores, medians of
// 2 rounds: Tab 392 ms against 382 (same document) and 103 (one line), a
// letter in a title field 314 / 344 / 44, a burst's last letter 3.1 s / 3.6 s
// / 0.12 s after its key: the same document takes as long by hand as the
// program, so what a key costs there is the web process's style, layout and
// paint of the large document (its profile: 36 % in script, 30 % in WebKit),
// while the program's own process spends under 5 % of its samples in its code.
// Goals: each key's and letter's median within 1.2 x the same-document
// page's, and under 50 ms; a burst's last letter shows within 50 ms of its
// key.
//
// The reference was the one-line page alone until a key press was traced from
// the X event to the screen: the program's own share (GTK, the page's key
// event, the message to the host, the operation, the render and a patch of 7
// operations for a nudge, the page applying it with style and layout) ends
// within 5 to 15 ms of the press; the rest is the web process painting the
// changed parts of the whole editor with llvmpipe (about 120 CPU-ms a press,
// 40 of them without the waveform views), which the one-line page never has
// to. Measured at a load of 25 on 8 cores, medians of 5 rounds: Tab 250 ms
// against 189 (same document) and 85 (one line), period 146 / 158 / 45,
// comma 158 / 151 / 48, Control+Z 195 / 184 / 59. That painting went
// through GL, which llvmpipe draws in software; on a quiet machine without a
// GPU it still held the same-document page at 77-81 ms a press. Painted on
// the CPU and composited through GL (as the program's window and both
// references then did), the same page takes
// 33-38 ms and the program 33-42 ms.
// On the long recording both still took 65-80 ms a key, and the web process
// spent about 165 CPU-ms a key (keys sent by script, 240 of them), over half
// of it in llvmpipe's threads: the rounded clips of the waveform views (over
// hundreds of markers and silences) and of the track list's composited scroll
// layer made every change inside them a slow paint and composite. With square
// clips the same page takes 30-45 ms a key (M and its undo, which renumber
// 300 rows, 45-80 ms) and 80 CPU-ms.
// Two more came from the same kind of look. The track list put all 301 rows in
// the page, and M renumbered 300 of them: it now holds the rows around what
// its box shows, and M and its undo went from 60-70 ms on the page by hand to
// 45-60. And any change anywhere (a letter typed, the review line's text) had
// the page lay out the overview's 600 markers and silences again, because
// its waveform was sized by a share of the overview's height: a page change
// and its layout went from 2.2 to 0.4 ms, and a burst's last letter from
// 0.3-0.5 s late to 50-65 ms. Between rounds the bench waits until the side
// it timed has gone quiet: the program's preview played at Tab and Enter goes
// on for seconds, and its frames were drawn on the cores the next side was
// timed on.
// What was left was mostly the web process compositing the whole window in
// llvmpipe at every frame (a frame of the playing preview cost it 65-75
// CPU-ms on 15 threads), and on the long recording whole runs came out either
// with the one-line page at about 20 ms or at about 36, a frame later. Without
// a GPU the program's window and both references now paint on the CPU only
// what changed and composite nothing (`webui::host::paint_as_the_machine_can`):
// a frame of the preview costs 6 CPU-ms, the one-line page takes 3-5 ms, and
// on the long recording the keys take 23-49 ms in the program against 19-42
// by hand; the export bar's plan, a quarter of the program's render of a
// key there, now renders after the key's own change. Painting that way, a
// letter typed in a title field had the whole editor painted again, since
// the track list's box was sized by its content:
// a burst fell 0.7 s behind. The box now has its height from its rows' count
// and contains its layout, and a letter shows in 6-7 ms.
// The program's render of a key then built and compared all of the overview's
// 300 markers, silences and parts; they are kept by key and inputs now, and
// the patch of Tab, Enter or an undo leaves the host 1-1.5 ms after the
// page's message arrives, against 2-4 ms. What is left of the difference is
// the way a key takes, traced with page and host timestamps and `perf sched`:
// the key event in the page, its message to the host (0.7-1.5 ms), the
// render, the patch back (0-2 ms), then 4-15 ms until the page's next frame,
// which both pages wait for. On this virtual machine the kernel packs
// runnable threads onto few processors: of 1400 wakeups of the host's UI
// thread over 50 keys, 41-44 waited 1-4 ms for a processor behind the web
// process while others were idle, one about every key. A change that reaches
// the page 3-6 ms after the key misses that frame more often than the same
// change made in the page's own key handler.
// So the keyboard map's root now takes its keys from the toolkit
// (`webui::dom::Default::Take`): the host reads the press before the web
// process does and sends the patch, and the page's key event and its message
// are gone from the way. The patch leaves 0.5-1.4 ms after the press. A nudge
// made the current split's marker anew (keyed by its frame, which the nudge
// changes); the current marker and the focused part are keyed by their role
// now, so a nudge's patch only moves them. At the start of that change, on
// the long recording, a run had Tab at 1.64 x, Enter 1.71, M 1.45 and the
// undo of M 1.72 (the page by hand 21-29 ms a key). After it, at a load under
// 1 on 15 cores, three runs: where the page by hand took 25-45 ms a key,
// every key came out at 0.88-1.28 x, one key above 1.2 x a run; in a run
// where it took 17-25 ms, the program took 1-9 ms more than it, and five of
// the seven keys came out at 1.29-1.46 x. On the short recording the three
// runs gave 0.96-1.26 x.
// The page's markup is a snapshot: after a change of the editor's markup it
// is taken again from the program on this recording (the document's outerHTML
// once the first presses are done, without the bridge script, each of the
// program's stylesheets left as an empty `<style data-file="...">` naming its
// file), or the reference no longer holds what the program shows. The
// stylesheets themselves are read from the checkout at every run.
//
// The screen is read as a user would see it, with XGetImage of the strip
// where the program's review line sits in its 1280 x 820 window (both
// references put their line there too), compared with the strip before the
// press: the program's title does not change with these keys, a whole-window
// comparison would also catch the banner that comes and goes by itself, and
// the page's own idea of when it painted is what is being checked. The press
// is the X server's own synthetic key event (XTest, what xdotool sends), made
// in this process so that starting a tool is not part of the figure; xdotool
// raises and focuses the windows.
//
//   ./dev bench keys [--rounds N]
// N rounds on each recording, 7 by default.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "bench/bench.hpp"
#include "runtime/process.hpp"
#include "runtime/tests/support/scratch.hpp"
#include "webui/host.hpp"
#include "webui/tests/support/display.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using webui::testing::tool;
using webui::testing::turn_for;
using webui::testing::turn_until;

constexpr int kWidth = 1280, kHeight = 820;

double ms(Clock::duration t) { return std::chrono::duration<double, std::milli>(t).count(); }

// ---- The reference pages (each a process of its own, as the program is)

// The one-line page: the review line and what the keys do to it, written by hand: Tab selects the
// next of five splits, period and comma move the selected one by 10 ms,
// Control+Z takes the last move back.
constexpr const char* kBarePage = R"(<!doctype html>
<html><head><meta charset="utf-8"><style>
body { margin: 0; background: #18181b; color: #e4e4e7; font: 13px sans-serif; }
.review { position: absolute; left: 313px; top: 455px; right: 20px; }
.current-split { font-variant-numeric: tabular-nums; }
.title-input { position: absolute; left: 313px; top: 600px; width: 300px; }
</style></head><body>
<div class="review"><span class="current-split" id="line"></span></div>
<script>
const splits = [/*SPLITS*/];
let selected = 0;
const history = [];
const line = document.getElementById('line');
let editor = null;
function clock(secs) {
  const m = Math.floor(secs / 60), s = secs - 60 * m;
  return m + ':' + (s < 10 ? '0' : '') + s.toFixed(3);
}
function show() {
  line.textContent = 'Split ' + (selected + 1) + ' at ' + clock(splits[selected]) +
      ' · 3.0 s silence · silence cut (G keeps it) · suggested';
}
document.addEventListener('keydown', e => {
  if (editor) {
    if (e.code !== 'Escape' && e.code !== 'Enter') return;
    editor.remove();
    editor = null;
  } else if (e.code === 'KeyT') {
    editor = document.createElement('input');
    editor.className = 'title-input';
    editor.placeholder = 'Title';
    document.body.appendChild(editor);
    editor.focus();
  } else if (e.code === 'Tab' || e.code === 'Enter') {
    selected = (selected + (e.shiftKey ? splits.length - 1 : 1)) % splits.length;
  } else if (e.code === 'Period' || e.code === 'Comma') {
    history.push([selected, splits[selected]]);
    splits[selected] += e.code === 'Period' ? 0.01 : -0.01;
  } else if (e.code === 'KeyM') {
    splits.splice(selected, 0, splits[selected] - 3);
    history.push([selected, null]);
  } else if (e.code === 'KeyZ' && e.ctrlKey && history.length) {
    const [at, was] = history.pop();
    selected = at;
    if (was === null) splits.splice(at, 1); else splits[at] = was;
  } else {
    return;
  }
  e.preventDefault();
  show();
});
show();
</script></body></html>)";

// The snapshot holds the program's page on the short recording; on the long
// one the program shows the same document with the track rows around the
// current one, a gap for the others, and a marker and a silence per split in
// the overview. Those are made here from the
// snapshot's own rows and overview items, spread over the recording as the
// long recording lays them out, before the keys script reads the page.
constexpr const char* kDocumentSplits = R"(<script>
(() => {
  const splits = /*SPLITS*/, track = /*TRACK*/, shown = /*SHOWN*/;
  const clock = (t) => {
    const mm = Math.floor(t / 60), ss = t - 60 * mm;
    return (mm >= 60 ? Math.floor(mm / 60) + ':' + String(mm % 60).padStart(2, '0') : String(mm).padStart(2, '0')) +
        ':' + (ss < 10 ? '0' : '') + ss.toFixed(3);
  };
  const fill = (items, count) => {
    const model = items.find(i => !i.classList.contains('current')) || items[0];
    for (let i = items.length; i < count; ++i) {
      const copy = model.cloneNode(true);
      copy.classList.remove('current');
      items[items.length - 1].after(copy);
      items.push(copy);
    }
    return items;
  };
  // The program's list holds the rows around the current one and a gap as
  // high as the others; near the start that is the first `shown` rows.
  const rows = fill([...document.querySelectorAll('.tracks .track')], Math.min(splits + 1, shown));
  document.querySelector('.tracks').style.setProperty('--rows', String(splits + 1));
  if (splits + 1 > shown) {
    const gap = document.createElement('div');
    gap.className = 'track-gap';
    gap.style.height = (splits + 1 - shown) * rows[0].getBoundingClientRect().height + 'px';
    rows[rows.length - 1].after(gap);
  }
  rows.forEach((r, i) => {
    r.querySelector('.num').textContent = String(i + 1);
    r.querySelector('.t').textContent = clock(i * track);
    r.querySelector('.len').textContent = '0:' + String(track - 3);
    const title = r.querySelector('.title');
    if (title) title.textContent = 'Track ' + (i + 1);
  });
  const per_cent = 100 / (splits + 1);
  fill([...document.querySelectorAll('.overview .marker')], splits)
      .forEach((m, i) => { m.style.left = ((i + 1) * per_cent - 0.05) + '%'; });
  fill([...document.querySelectorAll('.overview .silence')], splits + 1).forEach((m, i) => {
    m.className = 'silence cut';
    m.style.left = ((i + 1) * per_cent - 3 / track * per_cent) + '%';
    m.style.width = (3 / track * per_cent) + '%';
  });
})();
</script>)";

// What the same-document page does to the program's page by hand: the review
// line names the next split or moves the current one by 10 ms, the current
// split's markers in both views take the class or move with it, and its
// track's row is marked current, shows the new start or the split confirmed,
// as the program's patch for the key does; Tab, Enter and undo centre the
// detail view on the split they select, which draws its waveform anew. M adds
// a split with its marker and track row, T puts a title field in place of the
// current track's title.
constexpr const char* kDocumentKeys = R"(<script>
(() => {
  const overview_ms = /*OVERVIEW_MS*/;
  const line = document.querySelector('.current-split');
  const starts = [...document.querySelectorAll('.tracks .track .t')].slice(1).map(t => t.textContent);
  const rest = line.textContent.replace(/^Split \d+ at \S+/, '');
  const counts = document.querySelectorAll('.review-status .count');
  let selected = Math.max(0, Number((line.textContent.match(/^Split (\d+)/) || [0, 1])[1]) - 1);
  const moved = starts.map(() => 0);
  const history = [];
  let confirmed = 0, editor = null;
  const meta = document.querySelector('.sidebar .item-meta');
  // Per view its markers and the per cent one millisecond takes there.
  const views = [['.overview', 100 / overview_ms], ['.detail-wave', 100 / 20000]].map(([v, scale]) => {
    const markers = [...document.querySelectorAll(v + ' .marker')];
    return { markers, scale, current: Math.max(0, markers.findIndex(m => m.classList.contains('current'))) };
  });
  const ms_of = (text) => 1000 * text.split(':').map(Number).reduce((a, p) => a * 60 + p, 0);
  const clock = (text, ms) => {
    const t = Math.max(0, ms_of(text) + ms) / 1000, mm = Math.floor(t / 60), ss = t - 60 * mm;
    return String(mm).padStart(2, '0') + ':' + (ss < 10 ? '0' : '') + ss.toFixed(3);
  };
  const show = () => {
    line.textContent = 'Split ' + (selected + 1) + ' at ' + clock(starts[selected], moved[selected]) + rest;
    counts[0].textContent = (starts.length + 1) + ' tracks';
    counts[1].textContent = confirmed + ' confirmed';
  };
  // The detail view moved onto the reviewed split: its waveform drawn anew (a
  // path as long, its levels a little apart) and its ruler's ticks moved.
  const wave = document.querySelector('.detail-wave .wave path');
  const drawings = [wave.getAttribute('d'), wave.getAttribute('d').replace(/\.(\d)\d/g, '.$15')];
  const ticks = [...document.querySelectorAll('.detail .tick')];
  let shifted = 0;
  const recentre = () => {
    shifted ^= 1;
    wave.setAttribute('d', drawings[shifted]);
    for (const t of ticks) t.style.left = (parseFloat(t.style.left) + (shifted ? 0.5 : -0.5)) + '%';
  };
  // The row of the track the split starts, which the program marks current
  // while the split is reviewed.
  const row_of = (split) => document.querySelectorAll('.tracks .track')[split + 1];
  // In the overview the view, the playhead 3 s before the split and the
  // track in focus move to the reviewed split, and the transport's time
  // with the playhead.
  const overview = document.querySelector('.overview'), time = document.querySelector('.transport .time');
  const [view_box, head, focus] = ['.window', '.playhead', '.part.focus'].map(c => overview.querySelector(c));
  const hand_on = (step) => {
    row_of(selected)?.classList.remove('current');
    selected = (selected + step + starts.length) % starts.length;
    const at = ms_of(starts[selected]) + moved[selected];
    view_box.style.left = (at - 10000) * views[0].scale + '%';
    head.style.left = (at - 3000) * views[0].scale + '%';
    focus.style.left = at * views[0].scale + '%';
    time.textContent = clock(starts[selected], moved[selected] - 3000);
    const row = row_of(selected);
    row?.classList.add('current');
    requestAnimationFrame(() => row?.scrollIntoView({ block: 'nearest' }));
    recentre();
    for (const v of views) {
      v.markers[v.current].classList.remove('current');
      v.current = (v.current + step + v.markers.length) % v.markers.length;
      v.markers[v.current].classList.add('current');
    }
  };
  const move = (ms) => {
    moved[selected] += ms;
    const start = row_of(selected)?.querySelector('.t');
    if (start) start.textContent = clock(starts[selected], moved[selected]);
    for (const v of views) {
      const m = v.markers[v.current];
      m.style.left = (parseFloat(m.style.left) + ms * v.scale) + '%';
    }
  };
  const renumber = () => document.querySelectorAll('.tracks .track .num').forEach((n, i) => { n.textContent = String(i + 1); });
  // A split 3 s before the current one, with its markers and its row.
  const add = () => {
    starts.splice(selected, 0, clock(starts[selected], moved[selected] - 3000));
    moved.splice(selected, 0, 0);
    const added = views.map(v => {
      const m = v.markers[v.current], copy = m.cloneNode(true);
      m.classList.remove('current');
      copy.style.left = (parseFloat(m.style.left) - 3000 * v.scale) + '%';
      m.before(copy);
      v.markers.splice(v.current, 0, copy);
      return copy;
    });
    const rows = document.querySelectorAll('.tracks .track'), row = rows[Math.min(selected + 1, rows.length - 1)];
    const copy = row.cloneNode(true);
    copy.classList.remove('current');
    row.before(copy);
    renumber();
    const list = document.querySelector('.tracks'), count = list.style.getPropertyValue('--rows');
    list.style.setProperty('--rows', String(Number(count) + 1));
    const gap = list.querySelector('.track-gap'), height = gap && parseFloat(gap.style.height);
    const row_height = parseFloat(list.style.getPropertyValue('--row-height'));
    if (gap) gap.style.height = height + row_height + 'px';
    history.push(() => {
      starts.splice(selected, 1);
      moved.splice(selected, 1);
      views.forEach((v, i) => {
        v.markers.splice(v.current, 1);
        added[i].remove();
        v.markers[v.current].classList.add('current');
      });
      copy.remove();
      renumber();
      list.style.setProperty('--rows', count);
      if (gap) gap.style.height = height + 'px';
    });
  };
  const open_title = () => {
    const cell = document.querySelector('.track.current .title-cell') || document.querySelector('.track .title-cell');
    const input = document.createElement('input');
    input.className = 'title-input';
    input.placeholder = 'Title';
    cell.replaceWith(input);
    input.focus();
    editor = () => input.replaceWith(cell);
  };
  document.addEventListener('keydown', e => {
    if (editor) {
      if (e.code !== 'Escape' && e.code !== 'Enter') return;
      editor();
      editor = null;
    } else if (e.code === 'KeyT') {
      open_title();
    } else if (e.code === 'Tab') {
      hand_on(e.shiftKey ? -1 : 1);
    } else if (e.code === 'Enter') {
      ++confirmed;
      // The split kept: its markers, the review's count and the recording's
      // in the list of recordings.
      for (const v of views) v.markers[v.current].classList.replace('suggested', 'confirmed');
      const to_review = starts.length - confirmed;
      counts[2].textContent = to_review + ' to review';
      meta.textContent = to_review + ' to review';
      meta.title = (starts.length + 1) + ' tracks: ' + confirmed + ' splits confirmed, ' + to_review + ' to review';
      const badge = row_of(selected)?.querySelector('.badge');
      if (badge) { badge.className = 'badge ok'; badge.textContent = 'confirmed'; }
      hand_on(1);
    } else if (e.code === 'KeyM') {
      add();
    } else if (e.code === 'Period' || e.code === 'Comma') {
      const ms = e.code === 'Period' ? 10 : -10;
      history.push(() => move(-ms));
      move(ms);
    } else if (e.code === 'KeyZ' && e.ctrlKey && history.length) {
      history.pop()();
      recentre();
    } else {
      return;
    }
    e.preventDefault();
    show();
  }, { capture: true });
})();
</script>)";

std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The two recordings: the short one the snapshot was taken on, and a long one
// of 3 hours with 300 splits, a track of `kLongTrack` seconds each.
constexpr int kLongSplits = 300, kLongTrack = 36;
// The track rows the program's list puts in the page with the first of them
// current: what its box shows and a margin below.
constexpr int kRowsInThePage = 27;

std::string replaced(std::string text, std::string_view mark, const std::string& by) {
  const auto at = text.find(mark);
  if (at != std::string::npos) text.replace(at, mark.size(), by);
  return text;
}

// The program's page as the same-document page shows it, with its keys. The
// snapshot names each stylesheet the program carries by its file
// (`<style data-file="app/views/style.css">`), which is filled in here from the
// checkout, so that a change of a stylesheet reaches the reference too.
std::optional<std::string> document_page(bool long_case) {
  auto html = read_text(fs::path(VELMORIN_BENCH_DIR) / "keys_page.html");
  if (!html) return std::nullopt;
  constexpr std::string_view kOpen = "<style data-file=\"";
  for (std::size_t at = html->find(kOpen); at != std::string::npos; at = html->find(kOpen, at)) {
    const std::size_t name = at + kOpen.size();
    const std::size_t quote = html->find('"', name);
    const std::size_t body = html->find('>', name);
    if (quote == std::string::npos || body == std::string::npos) return std::nullopt;
    auto sheet = read_text(fs::path(VELMORIN_SOURCE_DIR) / html->substr(name, quote - name));
    if (!sheet) return std::nullopt;
    html->insert(body + 1, *sheet);
    at = body + 1 + sheet->size();
  }
  const auto end = html->rfind("</body>");
  if (end == std::string::npos) return std::nullopt;
  std::string scripts;
  if (long_case) {
    scripts = replaced(replaced(replaced(kDocumentSplits, "/*SPLITS*/", std::to_string(kLongSplits)), "/*TRACK*/",
                                std::to_string(kLongTrack)),
                       "/*SHOWN*/", std::to_string(kRowsInThePage));
  }
  scripts += replaced(kDocumentKeys, "/*OVERVIEW_MS*/",
                      std::to_string(long_case ? (kLongSplits + 1) * kLongTrack * 1000 : 132000));
  html->insert(end, scripts);
  return html;
}

// A reference page in a window of its own: the same-document page with
// `document`, else the one-line page, each as on the long recording with
// `long_case`.
int bare_page(bool document, bool long_case) {
  std::string splits;
  for (int i = 1; i <= (long_case ? kLongSplits : 5); ++i) {
    splits += fmt::format("{}{}", i > 1 ? "," : "", i * (long_case ? kLongTrack : 18));
  }
  std::string html = replaced(kBarePage, "/*SPLITS*/", splits);
  if (document) {
    auto page = document_page(long_case);
    if (!page) {
      fmt::print(stderr, "couldn't read {}/keys_page.html or a stylesheet it names\n", VELMORIN_BENCH_DIR);
      return 1;
    }
    html = std::move(*page);
  }
  gtk_init(nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), document ? "same-document page" : "one-line page");
  gtk_window_set_default_size(GTK_WINDOW(window), kWidth, kHeight);
  GtkWidget* view = webkit_web_view_new();
  // Painted as the program's window paints, or the comparison would be of two
  // ways of painting.
  webui::host::paint_as_the_machine_can(WEBKIT_WEB_VIEW(view));
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), html.c_str(), "about:blank");
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

// ---- Reading the screen

struct Box {
  int x0 = 1 << 20, y0 = 1 << 20, x1 = -1, y1 = -1;
  void add(int x, int y) { x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y); }
  bool empty() const { return x1 < 0; }
  int width() const { return x1 - x0 + 1; }
  int height() const { return y1 - y0 + 1; }
};

struct ScreenReader {
  Display* x = nullptr;
  explicit ScreenReader(const std::string& name) : x(XOpenDisplay(name.c_str())) {}
  ~ScreenReader() {
    if (x) XCloseDisplay(x);
  }

  // The pixels of a part of the screen as it shows them, as bytes.
  std::string grab(int left, int top, int width, int height) {
    XImage* image = XGetImage(x, DefaultRootWindow(x), left, top, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
    if (!image) return {};
    std::string bytes(image->data, std::size_t(image->bytes_per_line) * std::size_t(height));
    XDestroyImage(image);
    return bytes;
  }
  std::string grab(const Box& b) { return grab(b.x0, b.y0, b.width(), b.height()); }

  // The part of `box` where two of its grabs differ (of 4 bytes a pixel, as
  // Xvfb's 24-bit screen gives them); empty when they are the same.
  static Box changed(const Box& box, const std::string& a, const std::string& b) {
    Box out;
    const auto stride = std::size_t(box.width()) * 4;
    if (a.size() != b.size() || a.size() < stride * std::size_t(box.height())) return a == b ? out : box;
    for (int y = 0; y < box.height(); ++y) {
      for (int x = 0; x < box.width(); ++x) {
        const std::size_t at = std::size_t(y) * stride + std::size_t(x) * 4;
        if (std::memcmp(a.data() + at, b.data() + at, 4) != 0) out.add(box.x0 + x, box.y0 + y);
      }
    }
    return out;
  }

    // Waits until `box` has shown the same for `quiet`; its pixels then.
  std::string settled(const Box& box, std::chrono::milliseconds quiet = 300ms) {
    std::string last = grab(box);
    auto since = Clock::now();
    const auto end = since + 10s;
    while (Clock::now() - since < quiet && Clock::now() < end) {
      std::this_thread::sleep_for(5ms);
      std::string now = grab(box);
      if (now != last) {
        last = std::move(now);
        since = Clock::now();
      }
    }
    return last;
  }

  // The key (with `modifier` held, unless 0) pressed and released through the
  // server's test extension.
  void press(KeySym key, KeySym modifier) {
    const KeyCode code = XKeysymToKeycode(x, key);
    const KeyCode held = modifier ? XKeysymToKeycode(x, modifier) : 0;
    if (held) XTestFakeKeyEvent(x, held, True, CurrentTime);
    XTestFakeKeyEvent(x, code, True, CurrentTime);
    XTestFakeKeyEvent(x, code, False, CurrentTime);
    if (held) XTestFakeKeyEvent(x, held, False, CurrentTime);
    XFlush(x);
  }

  // Presses the key and times it to the first change of `box` from `before`;
  // none when nothing changed within `limit`.
  std::optional<double> timed(KeySym key, KeySym modifier, const Box& box, const std::string& before,
                              std::chrono::milliseconds limit = 3s) {
    const auto start = Clock::now();
    press(key, modifier);
    while (Clock::now() - start < limit) {
      if (grab(box) != before) return ms(Clock::now() - start);
    }
    return std::nullopt;
  }
};

// ---- The two windows

struct Key {
  const char* name;
  KeySym sym;
  KeySym modifier;  // held with it, or 0
};
// In this order every round: the nudges move the split Tab selected, undo
// takes the last of them back. Every other round Tab goes back with Shift,
// so that a recording of a few splits never runs out of a next one.
constexpr Key kKeys[] = {
    {"Tab (review the next split)", XK_Tab, 0},
    {"period (split later)", XK_period, 0},
    {"comma (split earlier)", XK_comma, 0},
    {"Control+Z (undo)", XK_z, XK_Control_L},
};
// On the long recording besides: Enter confirms the split and reviews the
// next, M adds a split at the playhead (3 s before the split Enter went to)
// and Control+Z takes it back, so that the recording keeps its 300 splits.
constexpr Key kLongKeys[] = {
    {"Tab (review the next split)", XK_Tab, 0},
    {"period (split later)", XK_period, 0},
    {"comma (split earlier)", XK_comma, 0},
    {"Control+Z (undo)", XK_z, XK_Control_L},
    {"Enter (keep, review the next)", XK_Return, 0},
    {"M (add a split)", XK_m, 0},
    {"Control+Z (undo the new split)", XK_z, XK_Control_L},
};

// A burst of typing: 54 letters at 83 a second.
constexpr int kBurstLetters = 54;
constexpr auto kBurstGap = 12ms;

struct Side {
  const char* name;
  std::optional<runtime::process::Child> child;
  std::string window;
  std::vector<std::vector<double>> times;
  // A letter typed in a title field, to the field's change.
  std::vector<double> letters;
  // After each burst: from its last key to the field's last change.
  std::vector<double> burst_lag;
  int lost = 0;

  Side(const char* n, std::size_t keys) : name(n), times(keys) {}
  ~Side() { stop(); }

  void stop() {
    if (child) {
      (void)child->kill();
      (void)child->wait();
      child.reset();
    }
  }

  bool start(runtime::process::Command& command) {
    auto started = command.in(runtime::process::Stdio::Null).out(runtime::process::Stdio::Null).spawn();
    if (!started) {
      fmt::print(stderr, "{} did not start: {}\n", name, started.error().full());
      return false;
    }
    child.emplace(std::move(*started));
    // xdotool's search fails outright when a window of another process goes
    // away while it looks through the tree: a second look then.
    auto found = tool({"timeout", "30", "xdotool", "search", "--sync", "--onlyvisible", "--pid",
                       std::to_string(child->id())});
    for (int attempt = 0; attempt < 2 && !found; ++attempt) {
      found = tool({"timeout", "30", "xdotool", "search", "--sync", "--onlyvisible", "--pid",
                    std::to_string(child->id())});
    }
    if (!found) {
      fmt::print(stderr, "{} showed no window: {}\n", name, found.error().full());
      return false;
    }
    window = found->substr(0, found->find('\n'));
    return true;
  }

  // Brings the window up and gives it the keyboard, then lets the web view
  // hear of the focus (a key before that is lost).
  void front() {
    (void)tool({"xdotool", "windowraise", window});
    (void)tool({"xdotool", "windowfocus", "--sync", window});
    turn_for(700ms);
  }
};

// The strip of the screen the review line takes in the program's window, as
// it lays out this recording.
const Box kLine{300, 450, 1259, 478};
// Where the track list lies, below the review bar: the title field shows
// there.
const Box kList{0, 480, kWidth - 1, kHeight - 1};

// The first press of each key on `side` must change the review line. Pressed
// again (up to three times) while nothing changes: the web view lets the first
// key after it got the focus go by.
bool first_presses(ScreenReader& screen, Side& side, std::span<const Key> keys) {
  side.front();
  for (const Key& key : keys) {
    bool changed = false;
    for (int attempt = 0; attempt < 3 && !changed; ++attempt) {
      const std::string before = screen.settled(kLine, 500ms);
      changed = screen.timed(key.sym, key.modifier, kLine, before).has_value();
    }
    if (!changed) {
      fmt::print(stderr, "{}: {} changed nothing on the review line\n", side.name, key.name);
      return false;
    }
  }
  return true;
}

// T opens the title field of the current track; the field is where the list
// changed. None when nothing changed.
std::optional<Box> open_title(ScreenReader& screen, Side& side) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::string before = screen.settled(kList);
    if (!screen.timed(XK_t, 0, kList, before)) {
      ++side.lost;
      continue;
    }
    const Box field = ScreenReader::changed(kList, before, screen.settled(kList));
    if (!field.empty()) return field;
  }
  return std::nullopt;
}

// The letters a, b, c, ... from `from` on.
KeySym letter(int i) { return KeySym(XK_a + i % 26); }

// Letters typed one by one in a title field, each timed to the field's
// change, then a burst; Escape closes the field without keeping the title.
void typing_on(ScreenReader& screen, Side& side, int letters) {
  auto field = open_title(screen, side);
  if (!field) {
    fmt::print(stderr, "{}: T opened no title field\n", side.name);
    return;
  }
  for (int i = 0; i < letters; ++i) {
    const std::string before = screen.settled(*field);
    if (auto t = screen.timed(letter(i), 0, *field, before)) {
      side.letters.push_back(*t);
    } else {
      ++side.lost;
    }
  }
  // The burst: the field keeps changing until the last letter shows.
  std::string last = screen.settled(*field);
  const auto start = Clock::now();
  for (int i = 0; i < kBurstLetters; ++i) {
    std::this_thread::sleep_until(start + i * kBurstGap);
    screen.press(letter(i), 0);
  }
  const auto typed = Clock::now();
  auto changed = typed;
  while (Clock::now() - changed < 500ms && Clock::now() - typed < 10s) {
    std::string now = screen.grab(*field);
    if (now != last) {
      last = std::move(now);
      changed = Clock::now();
    }
  }
  side.burst_lag.push_back(std::max(0.0, ms(changed - typed)));
  screen.press(XK_Escape, 0);
  (void)screen.settled(kList);
}

void round_on(ScreenReader& screen, Side& side, std::span<const Key> keys, bool back, int letters) {
  side.front();
  for (std::size_t k = 0; k < keys.size(); ++k) {
    const Key& key = keys[k];
    const KeySym modifier = k == 0 && back ? XK_Shift_L : key.modifier;
    for (int attempt = 0; attempt < 3; ++attempt) {
      const std::string before = screen.settled(kLine);
      if (auto t = screen.timed(key.sym, modifier, kLine, before)) {
        side.times[k].push_back(*t);
        break;
      }
      ++side.lost;
    }
  }
  if (letters > 0) typing_on(screen, side, letters);
}

// Waits until the processes of `side` have gone quiet: the preview the
// program plays at Tab and Enter goes on for seconds after its round, and the
// frames of its moving playhead would be drawn on the cores and the display
// the next side is timed on.
void wait_until_quiet(const Side& side) {
  const auto root = side.child->id();
  const auto end = Clock::now() + 15s;
  double last = bench::tree_cpu(root);
  for (int quiet = 0; quiet < 2 && Clock::now() < end;) {
    std::this_thread::sleep_for(200ms);
    const double now = bench::tree_cpu(root);
    // Under a tenth of a core.
    quiet = now - last < 0.02 ? quiet + 1 : 0;
    last = now;
  }
}

std::string cutlist_text(const fs::path& folder) {
  return read_text(folder / "velmorin.cutlist.json").value_or("");
}

// Whether the program has stored the recording's analysis (the splits exist).
bool analysed(const fs::path& folder) {
  const std::string text = cutlist_text(folder);
  return text.find("\"detected\": true") != std::string::npos || text.find("\"detected\":true") != std::string::npos;
}

// How many splits the stored cutlist holds.
std::size_t splits_in(const fs::path& folder) {
  const std::string text = cutlist_text(folder);
  std::size_t n = 0;
  for (auto at = text.find("\"state\""); at != std::string::npos; at = text.find("\"state\"", at + 1)) ++n;
  return n;
}

struct Case {
  const char* name;
  bool long_case;
  std::span<const Key> keys;
};

// One recording: the program and both references started on it, the keys
// and the typing timed round by round, the figures printed and their goals
// marked. False when something would not start.
bool run_case(const Case& c, const fs::path& dir, const std::string& display, const char* self, int rounds,
              bench::Goals& goals) {
  const fs::path folder = dir / c.name;
  fs::create_directories(folder);
  fs::create_directories(dir / "cache");
  // The short one: twelve parts of a tone, each followed by three seconds of
  // silence; the analysis suggests splits in some of the silences (none that
  // would leave a track too short). The long one: 301 parts of 33 s, each
  // followed by 3 s of silence, every one of them a split; at 8 kHz mono it
  // is cheap to make and to analyse and still 3 hours long.
  const fs::path part = dir / fmt::format("{}-part.wav", c.name), recording = folder / "concert.wav";
  std::string command;
  if (c.long_case) {
    command = fmt::format("sox -n -r 8000 -c 1 -b 16 {} synth {} sine 440 vol 0.5 pad 0 3 && sox {} {} repeat {}",
                          bench::quote(part), kLongTrack - 3, bench::quote(part), bench::quote(recording),
                          kLongSplits);
  } else {
    std::string parts;
    for (int i = 0; i < 12; ++i) parts += bench::quote(part) + " ";
    command = fmt::format("sox -n -r 44100 -c 2 -b 16 {} synth 8 sine 440 vol 0.5 pad 0 3 && sox {}{}",
                          bench::quote(part), parts, bench::quote(recording));
  }
  auto made = bench::run(command);
  if (made.first != 0) {
    fmt::print(stderr, "sox could not make the recording: {}\n", made.second);
    return false;
  }
  const std::size_t keys = c.keys.size();
  Side program("program", keys);
  if (!program.start(runtime::process::Command(VELMORIN_PROGRAM)
                         .arg(recording.string())
                         .env("HOME", (dir / "home").string())
                         .env("XDG_CONFIG_HOME", (dir / "config").string())
                         .env("XDG_DATA_HOME", (dir / "data").string())
                         .env("XDG_CACHE_HOME", (dir / "cache").string())
                         .env("DISABLE_UPDATE_CHECK", "1"))) {
    return false;
  }
  if (!turn_until([&] { return analysed(folder); }, 120s)) {
    fmt::print(stderr, "the program never stored the recording's analysis\n");
    return false;
  }
  const std::size_t splits = splits_in(folder);
  if (c.long_case && splits != std::size_t(kLongSplits)) {
    fmt::print(stderr, "the long recording has {} splits, not {}\n", splits, kLongSplits);
    return false;
  }
  // The references, each started as this program with "--bare" and which page.
  auto start_reference = [&](Side& side, const char* page) {
    runtime::process::Command command(self);
    command.arg("--bare").arg(page).arg(c.long_case ? "long" : "short");
    return side.start(command.env("HOME", (dir / "home").string())
                          .env("XDG_CONFIG_HOME", (dir / "config").string())
                          .env("XDG_DATA_HOME", (dir / "data").string())
                          .env("XDG_CACHE_HOME", (dir / "cache").string()));
  };
  Side same("same-document page", keys), line("one-line page", keys);
  if (!start_reference(same, "document") || !start_reference(line, "line")) return false;
  ScreenReader screen(display);
  if (!screen.x) {
    fmt::print(stderr, "couldn't open {}\n", display);
    return false;
  }
  fmt::print("\n{} recording: the program on {} with {} splits, beside the same document in a page of its own and a "
             "one-line page, {} x {} under Xvfb ({})\n",
             c.name, c.long_case ? "3 h at 8 kHz" : "132 s", splits, kWidth, kHeight, bench::load());
  Side* const sides[] = {&program, &same, &line};
  for (Side* side : sides) {
    if (!first_presses(screen, *side, c.keys)) return false;
    wait_until_quiet(*side);
  }
  {
    const auto start = Clock::now();
    for (int i = 0; i < 20; ++i) (void)screen.grab(kLine);
    fmt::print("  one look at the review line takes {:.2f} ms\n", ms(Clock::now() - start) / 20);
  }

  // Each round starts with another of the three, so that none always follows
  // the same one.
  for (int round = 0; round < rounds; ++round) {
    const bool back = round % 2 == 1;
    for (std::size_t i = 0; i < std::size(sides); ++i) {
      Side& side = *sides[(round + i) % std::size(sides)];
      round_on(screen, side, c.keys, back, 2);
      wait_until_quiet(side);
    }
  }

  fmt::print("{} rounds, medians from the press to the screen's change\n", rounds);
  auto figure = [&](const char* name, const std::vector<double>& ours_v, const std::vector<double>& base_v,
                    const std::vector<double>& floor_v) {
    const double ours = bench::median(ours_v), base = bench::median(base_v), floor = bench::median(floor_v);
    fmt::print("  {:<32} program {:7.1f} ms  same document {:6.1f} ms  ratio {:5.2f} (goal 1.2){}  under 50 ms{}\n",
               name, ours, base, ours / base, goals.mark(ours / base <= 1.2), goals.mark(ours < 50));
    fmt::print("  {:<32} one-line page {:6.1f} ms  ratio {:5.2f}\n", "", floor, ours / floor);
    fmt::print("  {:<32} program [{:.1f}]  same document [{:.1f}]  one line [{:.1f}]\n", "", fmt::join(ours_v, " "),
               fmt::join(base_v, " "), fmt::join(floor_v, " "));
  };
  for (std::size_t k = 0; k < keys; ++k) figure(c.keys[k].name, program.times[k], same.times[k], line.times[k]);
  figure("a letter in a title field", program.letters, same.letters, line.letters);
  {
    const double ours = bench::median(program.burst_lag), base = bench::median(same.burst_lag);
    fmt::print("  {:<32} program {:7.1f} ms  same document {:6.1f} ms  one line {:6.1f} ms  (last key to the field's "
               "last change; goal under 50 ms){}\n",
               fmt::format("a burst of {} letters", kBurstLetters), ours, base, bench::median(line.burst_lag),
               goals.mark(ours < 50));
  }
  if (program.lost + same.lost + line.lost > 0) {
    fmt::print("  presses that changed nothing in 3 s (pressed again): program {}, same document {}, one line {}\n",
               program.lost, same.lost, line.lost);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 3 && std::strcmp(argv[1], "--bare") == 0) {
    return bare_page(std::strcmp(argv[2], "document") == 0, std::strcmp(argv[3], "long") == 0);
  }
  bench::print_build();
  int rounds = 7;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) rounds = std::max(1, std::atoi(argv[i + 1]));
  }

  auto display = webui::testing::display();
  if (!display) {
    fmt::print(stderr, "{}\n", display.error().full());
    return 1;
  }
  runtime::testing::ScratchDir dir;
  (void)tool({"setxkbmap", "-display", *display, "us"});
  // A blinking caret would change the title field by itself: every window of
  // the bench reads GTK's settings from here.
  fs::create_directories(dir / "config" / "gtk-3.0");
  std::ofstream(dir / "config" / "gtk-3.0" / "settings.ini") << "[Settings]\ngtk-cursor-blink=false\n";

  bench::Goals goals;
  const Case cases[] = {{"short", false, kKeys}, {"long", true, kLongKeys}};
  for (const Case& c : cases) {
    if (!run_case(c, dir.path(), *display, argv[0], rounds, goals)) return 1;
  }
  fmt::print("\n({} at the end)\n", bench::load());
  return goals.status();
}
