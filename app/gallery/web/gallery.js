"use strict";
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
    // The shown pictures that can be fetched: an unavailable one has no link.
    list = items.filter((it) => !it.hidden && it.querySelector("a"));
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
