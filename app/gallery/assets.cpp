/*
 * Holds the gallery page's style sheet, script and pictures as text compiled into the program.
 * Each is a view of a raw string literal, which lives as long as the program, so the views can be
 * passed on without copying the text. The include gives these constants external linkage: a const
 * at namespace scope is otherwise private to its source file. The style sheet and the script meet
 * in class names, ids and the hidden attribute, so a change to one may need a change to the other.
 */
#include "app/gallery/assets.h"

namespace picgallery::assets {

// Colours come from the variables in :root, which the dark scheme redefines; the viewer keeps its
// own dark colours in both. #viewer[hidden] is needed because the display: flex above it would
// override the browser's own rule for hidden elements, and the viewer would stay open. The grid
// fits as many columns of at least 170px as it can: 968px of room with 16px gaps takes 5, each
// 180.8px wide. aspect-ratio keeps a square free for a picture before it loads, so the names do
// not jump. touch-action leaves sideways movement to the script's swipe.
const std::string_view kStyleSheet = R"css(:root {
  --bg: #f5f5f3; --fg: #1d1d1f; --muted: #66666c; --card: #fff; --line: #deded9;
  --accent: #2a6df4; color-scheme: light dark;
}
@media (prefers-color-scheme: dark) {
  :root { --bg: #161618; --fg: #ececee; --muted: #a0a0a8; --card: #222226; --line: #35353b;
          --accent: #6b9bff; }
}
* { box-sizing: border-box; }
body { margin: 0; background: var(--bg); color: var(--fg);
  font: 15px/1.4 system-ui, -apple-system, "Segoe UI", Roboto, "DejaVu Sans", sans-serif; }
header { position: sticky; top: 0; z-index: 1; display: flex; flex-wrap: wrap; align-items: center;
  gap: .4rem 1rem; padding: .75rem 1rem; background: var(--bg);
  border-bottom: 1px solid var(--line); }
header img { width: 28px; height: 28px; }
h1 { font-size: 1.25rem; margin: 0; }
.summary { margin: 0; color: var(--muted); }
.server { font-family: ui-monospace, "DejaVu Sans Mono", monospace; }
#filter { margin-left: auto; flex: 0 1 20rem; min-width: 10rem; padding: .45rem .7rem;
  border: 1px solid var(--line); border-radius: .5rem; background: var(--card); color: var(--fg);
  font: inherit; }
.grid { list-style: none; margin: 0; padding: 1rem; display: grid; gap: 1rem;
  grid-template-columns: repeat(auto-fill, minmax(170px, 1fr)); }
.item a { display: flex; flex-direction: column; gap: .4rem; height: 100%; padding: .5rem;
  color: inherit; text-decoration: none; background: var(--card);
  border: 1px solid var(--line); border-radius: .6rem; }
.item a:hover, .item a:focus-visible { border-color: var(--accent); outline: none;
  box-shadow: 0 0 0 2px var(--accent); }
.item img { display: block; width: 100%; height: auto; aspect-ratio: 1; object-fit: contain;
  background: var(--bg); border-radius: .35rem; }
.name { font-size: .85rem; text-align: center; overflow-wrap: anywhere; }
.empty { padding: 2rem 1rem; color: var(--muted); }
@media (max-width: 520px) {
  .grid { grid-template-columns: repeat(2, 1fr); gap: .5rem; padding: .5rem; }
  #filter { flex-basis: 100%; margin-left: 0; }
}
#viewer { position: fixed; inset: 0; z-index: 10; display: flex; flex-direction: column;
  background: rgba(12, 12, 14, .97); color: #eee; }
#viewer[hidden] { display: none; }
.bar { display: flex; align-items: center; gap: .5rem; padding: .5rem .75rem; }
.bar .title { flex: 1; overflow: hidden; text-overflow: ellipsis; white-space: nowrap; }
.bar .position { color: #aaa; font-size: .85rem; }
.stage { position: relative; flex: 1; min-height: 0; display: flex; align-items: center;
  justify-content: center; touch-action: pan-y pinch-zoom; }
.stage img { position: absolute; inset: 0; margin: auto; max-width: 100%; max-height: 100%; }
.btn { padding: .5rem .8rem; border: 0; border-radius: .5rem; background: rgba(255, 255, 255, .14);
  color: #fff; font: inherit; text-decoration: none; cursor: pointer; }
.btn:hover, .btn:focus-visible { background: rgba(255, 255, 255, .28); outline: none; }
.nav { position: absolute; top: 50%; transform: translateY(-50%); font-size: 1.6rem;
  padding: .5rem .9rem; }
.prev { left: .5rem; }
.next { right: .5rem; }
.message { max-width: 40rem; margin: 3rem auto; padding: 0 1rem; }
.message a { color: var(--accent); }
)css";

// Must run once #grid and #viewer exist, or it returns at once. Names and typed text both go
// through fold(), and an empty filter matches all names. open() takes the items shown at that
// moment as the list, which holds at least the clicked one, so show() can wrap by modulo: back
// from index 0 of 5 gives (-1 + 5) % 5 = 4. Clicks with Ctrl, Meta or Shift stay with the browser.
// A swipe must pass 50px and twice the vertical movement: dx -80 with dy 30 shows the next
// picture, with dy 50 nothing happens.
const std::string_view kScript = R"js("use strict";
// Filter box and picture viewer of the gallery page.  The page works without this script: the
// grid links open the pictures themselves.
(function () {
  const grid = document.getElementById("grid");
  const viewer = document.getElementById("viewer");
  if (!grid || !viewer) {
    return;
  }
  const items = Array.from(grid.querySelectorAll(".item"));
  // Names are matched without regard to case or accents: "krumlov" finds "Český Krumlov".
  const fold = (text) => text.normalize("NFD").replace(/\p{M}/gu, "").toLocaleLowerCase();
  const keys = items.map((item) => fold(item.querySelector(".name").textContent));
  const filter = document.getElementById("filter");
  const none = document.getElementById("none");
  const shownCount = document.getElementById("shown");

  filter.hidden = false;
  filter.addEventListener("input", () => {
    const wanted = fold(filter.value.trim());
    let shown = 0;
    items.forEach((item, i) => {
      item.hidden = !keys[i].includes(wanted);
      if (!item.hidden) {
        shown += 1;
      }
    });
    none.hidden = shown !== 0;
    shownCount.textContent = wanted === "" ? "" : shown + " shown, ";
  });

  const picture = viewer.querySelector(".stage img");
  const title = viewer.querySelector(".title");
  const position = viewer.querySelector(".position");
  const download = viewer.querySelector(".download");
  let list = [];
  let index = -1;
  let opener = null;

  function show(i) {
    index = (i + list.length) % list.length;
    const link = list[index].querySelector("a");
    const name = link.querySelector(".name").textContent;
    picture.src = link.getAttribute("href");
    picture.alt = name;
    title.textContent = name;
    position.textContent = index + 1 + " / " + list.length;
    download.href = link.getAttribute("href");
    download.setAttribute("download", name);
    if (list.length > 1) { // fetch the next one while this one is looked at
      new Image().src = list[(index + 1) % list.length].querySelector("a").getAttribute("href");
    }
  }

  function open(item) {
    list = items.filter((it) => !it.hidden);
    opener = item.querySelector("a");
    viewer.hidden = false;
    document.body.style.overflow = "hidden";
    show(list.indexOf(item));
    viewer.querySelector(".close").focus();
  }

  function close() {
    viewer.hidden = true;
    document.body.style.overflow = "";
    picture.removeAttribute("src");
    if (opener) {
      opener.focus();
    }
  }

  grid.addEventListener("click", (event) => {
    const link = event.target.closest("a");
    if (!link || event.button !== 0 || event.ctrlKey || event.metaKey || event.shiftKey) {
      return;
    }
    event.preventDefault();
    open(link.closest(".item"));
  });
  viewer.querySelector(".prev").addEventListener("click", () => show(index - 1));
  viewer.querySelector(".next").addEventListener("click", () => show(index + 1));
  viewer.querySelector(".close").addEventListener("click", close);
  document.addEventListener("keydown", (event) => {
    if (viewer.hidden) {
      return;
    }
    if (event.key === "ArrowRight") {
      show(index + 1);
    } else if (event.key === "ArrowLeft") {
      show(index - 1);
    } else if (event.key === "Escape") {
      close();
    } else {
      return;
    }
    event.preventDefault();
  });

  let touch = null;
  const stage = viewer.querySelector(".stage");
  stage.addEventListener("touchstart", (event) => {
    touch = event.touches.length === 1 ? event.touches[0] : null;
  }, { passive: true });
  stage.addEventListener("touchend", (event) => {
    if (!touch || event.changedTouches.length !== 1) {
      return;
    }
    const dx = event.changedTouches[0].clientX - touch.clientX;
    const dy = event.changedTouches[0].clientY - touch.clientY;
    touch = null;
    if (Math.abs(dx) > 50 && Math.abs(dx) > 2 * Math.abs(dy)) {
      show(index + (dx < 0 ? 1 : -1));
    }
  });
})();
)js";

// Served both as /static/icon.svg and as /favicon.ico. It has a viewBox but no width or height, so
// it scales to the size of the place where it is shown. The xmlns is required: a browser reads
// this as a file of its own and would not draw the elements without it.
const std::string_view kIcon =
    R"svg(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 32 32"><rect x="2" y="5" width="28" height="22" rx="3" fill="#2a6df4"/><circle cx="11" cy="12" r="3" fill="#fff"/><path d="M4 25l8-8 5 5 4-4 9 7z" fill="#fff"/></svg>
)svg";

// A square of 320 by 320, the same shape as the grid's image boxes. The group's stroke settings
// apply to the frame and the zigzag line; the circle stands outside the group and so has a fill
// but no outline. The line starts at 100,205 and ends, by relative moves, at 220,205, within the
// frame's 90 to 230.
const std::string_view kPlaceholder =
    R"svg(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 320 320" width="320" height="320"><rect width="320" height="320" fill="#d8d8d4"/><g fill="none" stroke="#9a9a96" stroke-width="8" stroke-linejoin="round"><rect x="90" y="100" width="140" height="120" rx="10"/><path d="M100 205l40-40 30 30 20-20 30 30"/></g><circle cx="135" cy="135" r="12" fill="#9a9a96"/></svg>
)svg";

} // namespace picgallery::assets
