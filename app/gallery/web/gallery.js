"use strict";
// Filter box, picture viewer and slideshow of the gallery page.  The page works without this
// script: the grid links open the pictures themselves.
//
// Addresses: the filter's text is the query (?q=TEXT); an open picture is the fragment
// #/NAME, NAME being the percent-encoded bytes of its link, with ?slideshow=SECONDS while the
// slideshow runs.  Opening a picture adds to the history, so Back closes the viewer; moving to
// another picture replaces the entry, and a reload or a shared address opens the same picture.
(function () {
  const grid = document.getElementById("grid");
  const viewer = document.getElementById("viewer");
  if (!grid || !viewer) {
    return;
  }

  // The page's texts: the catalogue of its language, which the gallery puts in the page
  // (web/messages/LANG.json); "{name}" in a text stands for a value, a count's texts are its
  // plural forms as Intl.PluralRules names them.
  const lang = document.documentElement.lang || "en";
  const texts = JSON.parse((document.getElementById("texts") || { dataset: {} }).dataset.texts || "{}");
  const filled = (text, values) => text.replace(/\{(\w+)\}/g, (all, name) =>
    (values && name in values ? String(values[name]) : all));
  const t = (key, values) => filled(typeof texts[key] === "string" ? texts[key] : key, values);
  const plurals = new Intl.PluralRules(lang);
  // Dates and numbers as the language writes them; the gallery's English is British English.
  const writing = lang === "en" ? "en-GB" : lang;
  const tn = (key, n, values) => {
    const forms = texts[key] || {};
    return filled(forms[plurals.select(n)] || forms.other || key, Object.assign({ n }, values));
  };
  // The switch of language keeps what the address holds (the filter, the order, the open
  // picture): the gallery keeps the choice in a cookie and comes back to the same address.
  const languageSwitch = document.getElementById("language");
  if (languageSwitch) {
    languageSwitch.addEventListener("click", (event) => {
      event.preventDefault();
      const url = new URL(location.href);
      url.searchParams.set("lang", languageSwitch.getAttribute("hreflang"));
      location.assign(url);
    });
  }

  // An image that does not load (the gallery busy, the network gone) shows the gallery's
  // placeholder that says so, never the browser's broken image.  (A picture the gallery cannot
  // show comes as its placeholder with the reason.)
  const notLoaded = "/static/not-loaded.svg";
  function replaceFailed(img) {
    if (img.getAttribute("src") !== notLoaded) {
      img.removeAttribute("srcset");
      img.src = notLoaded;
    }
  }
  grid.addEventListener("error", (event) => {
    if (event.target.tagName === "IMG") {
      replaceFailed(event.target);
    }
  }, true);

  // The list.  The page comes with the first cards of a folder of any size; the rest of the
  // names come from /api/pictures, a page at a time as the visitor scrolls, all of them when the
  // filter needs them.  Every picture the page knows is an entry: its name, its address (what its
  // links hold after /pictures/; null for a name the picture server cannot be asked for) and its
  // card once made, in the listing's order.  A page of the list from another listing (the folder
  // changed) starts the list over.
  const pagedNames = 500;  // asked for while scrolling
  const allNames = 5000;   // asked for at once while the whole list is needed
  const cardsAtOnce = 120; // cards added to the grid at a time
  let total = Number(grid.dataset.total) || 0;
  let listing = grid.dataset.listing || "";
  const entries = [];
  const byAddress = new Map();
  const entryOfCard = new WeakMap();
  let reuse = new Map(); // the cards of a listing that was replaced, by address
  const complete = () => entries.length >= total;

  function add(name, address, card) {
    const entry = { name, address, el: card || null, key: null };
    if (!entry.el && address !== null && reuse.has(address)) {
      entry.el = reuse.get(address);
    }
    if (entry.el) {
      entryOfCard.set(entry.el, entry);
    }
    entries.push(entry);
    if (address !== null) {
      byAddress.set(address, entry);
    }
    return entry;
  }
  const pictures = "/pictures/";
  if ((Number(grid.dataset.from) || 0) === 0) {
    for (const card of grid.querySelectorAll(".item")) {
      const link = card.querySelector("a");
      add(card.querySelector(".name").textContent,
          link ? link.getAttribute("href").slice(pictures.length) : null, card);
    }
  } else {
    // A later page of the grid, as a browser without script is led to: the script shows the
    // whole grid from its start.
    grid.replaceChildren();
    const url = new URL(location.href);
    url.searchParams.delete("from");
    history.replaceState(history.state, "", url);
  }

  // A picture's card, made once.
  function cardOf(entry) {
    if (entry.el) {
      return entry.el;
    }
    const card = document.createElement("li");
    card.className = "item";
    const name = document.createElement("span");
    name.className = "name";
    name.textContent = entry.name;
    const img = document.createElement("img");
    img.width = 320;
    img.height = 320;
    if (entry.address === null) {
      card.classList.add("unavailable");
      const box = document.createElement("div");
      box.className = "card";
      box.title = entry.name;
      img.alt = t("unavailable");
      img.src = "/static/unavailable.svg";
      box.append(img, name);
      card.append(box);
    } else {
      const link = document.createElement("a");
      link.href = pictures + entry.address;
      link.title = entry.name;
      link.dataset.preview = "/previews/" + entry.address;
      link.dataset.details = "/api/pictures/" + entry.address;
      const thumbnail = "/thumbnails/" + entry.address;
      img.alt = entry.name;
      img.loading = "lazy";
      img.decoding = "async";
      img.srcset = thumbnail + " 1x, " + thumbnail + "?size=640 2x";
      img.src = thumbnail;
      link.append(img, name);
      card.append(link);
    }
    entry.el = card;
    entryOfCard.set(card, entry);
    return card;
  }

  // The next page of the list, once at a time.
  let asking = null;
  function askMore(count) {
    if (asking || complete()) {
      return asking || Promise.resolve();
    }
    const from = entries.length;
    asking = fetch("/api/pictures?from=" + from + "&count=" + count + "&sort=" + lang)
      .then((response) => (response.ok ? response.json() : Promise.reject(response.status)))
      .then((page) => {
        if (page.listing !== listing) {
          startOver(page);
        } else if (page.from === entries.length) {
          total = page.total;
          arrived(page.pictures.map((p) => add(p.name, listedAddress(p), null)));
        }
      })
      .finally(() => {
        asking = null;
      });
    return asking;
  }
  const listedAddress = (p) => (p.available === false ? null : p.picture.slice(pictures.length));
  function startOver(page) {
    reuse = new Map();
    for (const entry of entries) {
      if (entry.el && entry.address !== null) {
        reuse.set(entry.address, entry.el);
      }
    }
    entries.length = 0;
    byAddress.clear();
    listing = page.listing;
    total = page.total;
    document.getElementById("count").textContent = tn("pictures_count", total);
    if (page.from === 0) {
      page.pictures.forEach((p) => add(p.name, listedAddress(p), null));
    }
    rebuild();
  }
  // The whole list, a page after the other; `progress` after each.
  let loadingAll = null;
  function askAll() {
    if (!loadingAll) {
      let failures = 0;
      const next = () => {
        if (complete()) {
          loadingAll = null;
          return Promise.resolve();
        }
        return askMore(allNames).then(next, () => {
          failures += 1;
          if (failures > 5) {
            loadingAll = null;
            return Promise.reject(new Error("the list could not be fetched"));
          }
          return new Promise((resolve) => setTimeout(resolve, 2000)).then(next);
        });
      };
      loadingAll = next();
    }
    return loadingAll;
  }

  // Names are matched without regard to case or accents, in every language the same, as the
  // gallery's ZIP matches them (FoldForFilter): decomposed, without combining marks, in lower
  // case, and each character that is still no ASCII as the one or two ASCII letters or digits
  // that the root collation holds equal to it ("ł" as "l", "ß" as "ss"): "krumlov" finds
  // "Český Krumlov", "lodz" finds "Łódź".
  const baseCollator = new Intl.Collator("und", { sensitivity: "base" });
  const asciiCandidates = (() => {
    const singles = "abcdefghijklmnopqrstuvwxyz0123456789".split("");
    const letters = singles.slice(0, 26);
    return singles.concat(letters.flatMap((a) => letters.map((b) => a + b)));
  })();
  const asciiOf = new Map();
  const foldCharacter = (c) => {
    if (c < "\u0080") {
      return c;
    }
    if (!asciiOf.has(c)) {
      asciiOf.set(c, asciiCandidates.find((candidate) => baseCollator.compare(c, candidate) === 0) || c);
    }
    return asciiOf.get(c);
  };
  const fold = (text) => Array.from(text.normalize("NFD").replace(/\p{M}/gu, "").toLowerCase(),
    foldCharacter).join("");
  const filter = document.getElementById("filter");
  const none = document.getElementById("none");
  const shownCount = document.getElementById("shown");
  const zip = document.getElementById("zip");
  const more = document.getElementById("more");

  // What the grid shows: the entries the filter leaves, in the order chosen (the listing's, by
  // name; or by the day taken, newest first, under a heading per day), of which the first
  // `rendered` are cards in the grid; more are added as the end of the grid comes near the
  // screen.
  let wanted = "";
  let order = "name";
  let view = entries;
  let rendered = grid.children.length;
  // Every word of the filter, in any order, as the gallery's ZIP matches them.
  let words = [];
  const matches = (entry) => {
    if (entry.key === null) {
      entry.key = fold(entry.name);
    }
    return words.every((word) => entry.key.includes(word));
  };

  // When each picture was taken, as far as the gallery has read the dates (/api/dates): an
  // address's "YYYY-MM-DD HH:MM:SS", or null for a picture with no date; none while unread.
  const taken = new Map();
  let datesVersion = 0;
  let datesComplete = false;
  let asked = false;
  function askDates() {
    asked = true;
    fetch("/api/dates?since=" + datesVersion)
      .then((response) => (response.ok ? response.json() : Promise.reject(response.status)))
      .then((dates) => {
        for (const [address, date] of Object.entries(dates.dates)) {
          taken.set(address, date);
        }
        datesVersion = dates.version;
        datesComplete = dates.complete;
        if (order === "date") {
          sortSoon();
        }
        if (!datesComplete) {
          setTimeout(askDates, 1000);
        }
      }, () => setTimeout(askDates, 3000));
  }
  // The day an entry is shown under: "YYYY-MM-DD", "none" or "reading".
  function dayOf(entry) {
    const date = entry.address === null ? null : taken.get(entry.address);
    if (date === undefined) {
      return datesComplete ? "none" : "reading";
    }
    return date === null ? "none" : date.slice(0, 10);
  }
  const dayNames = new Intl.DateTimeFormat(writing,
    { weekday: "long", day: "numeric", month: "long", year: "numeric" });
  function headingOf(day) {
    const heading = document.createElement("li");
    heading.className = "day";
    heading.setAttribute("role", "heading");
    heading.setAttribute("aria-level", "2");
    if (day === "reading") {
      heading.textContent = t("day_reading");
    } else if (day === "none") {
      heading.textContent = t("day_unknown");
    } else {
      const [year, month, date] = day.split("-").map(Number);
      heading.textContent = dayNames.format(new Date(year, month - 1, date));
      heading.dataset.day = day;
    }
    return heading;
  }
  // Newest first; pictures of no date after them, those not read yet last; otherwise by name.
  function byDay(a, b) {
    const rank = (entry) => (entry.day === "reading" ? 2 : entry.day === "none" ? 1 : 0);
    const ra = rank(a);
    const rb = rank(b);
    if (ra !== rb || ra !== 0) {
      return ra - rb;
    }
    const ta = taken.get(a.address);
    const tb = taken.get(b.address);
    return ta < tb ? 1 : ta > tb ? -1 : 0;
  }

  function rebuild(keep) {
    words = wanted.split(/[ \t\n\r\f\v]+/).filter(Boolean);
    view = words.length === 0 ? entries : entries.filter(matches);
    if (order === "date") {
      for (const entry of view) {
        entry.day = dayOf(entry);
      }
      view = view.slice().sort(byDay);
    }
    grid.replaceChildren();
    rendered = 0;
    appendUpTo(Math.min(view.length, keep || 0));
    summarise();
    fill();
  }
  // The grid again in date order, as dates come: at most once a second, the cards shown kept.
  let sorting = null;
  function sortSoon() {
    if (sorting === null) {
      sorting = setTimeout(() => {
        sorting = null;
        if (order === "date") {
          rebuild(rendered);
        }
      }, view.length > 20000 ? 2000 : 300);
    }
  }
  // Entries that came with a page of the list.
  function arrived(added) {
    if (order === "date") {
      sortSoon();
    } else if (view !== entries) {
      view.push(...added.filter(matches));
    }
    summarise();
    fill();
  }
  function summarise() {
    none.hidden = view.length !== 0 || !complete();
    shownCount.textContent = words.length === 0 ? ""
      : t(complete() ? "shown" : "shown_so_far", { n: view.length });
    // No download of nothing.
    zip.hidden = view.length === 0 && complete();
  }
  // The cards of view[rendered, end), with the day's heading before the first card of a day.
  function appendUpTo(end) {
    const cards = document.createDocumentFragment();
    for (; rendered < end; rendered += 1) {
      const entry = view[rendered];
      if (order === "date" && (rendered === 0 || entry.day !== view[rendered - 1].day)) {
        cards.append(headingOf(entry.day));
      }
      cards.append(cardOf(entry));
    }
    grid.append(cards);
  }

  // Cards while the grid's end is within a few screens of the view.
  let filling = false;
  function fill() {
    if (!filling) {
      filling = true;
      requestAnimationFrame(() => {
        filling = false;
        fillNow();
      });
    }
  }
  function fillNow() {
    if (more.getBoundingClientRect().top > 3 * innerHeight) {
      return;
    }
    if (rendered < view.length) {
      appendUpTo(Math.min(view.length, rendered + cardsAtOnce));
      fill();
    } else if (!complete() && view === entries) {
      askMore(pagedNames).then(fill, () => setTimeout(fill, 2000));
    }
  }
  // The cards up to an entry's, for the focus to go back to it.
  function renderUpTo(entry) {
    const at = view.indexOf(entry);
    if (at >= rendered) {
      appendUpTo(at + 1);
    }
  }
  more.hidden = false;
  more.replaceChildren(); // the link for browsers without script
  addEventListener("scroll", fill, { passive: true });
  addEventListener("resize", fill);

  // The order: by name, or by the day taken (?order=date), which needs the whole list and the
  // dates.
  const orderBox = document.getElementById("order");
  function applyOrder() {
    order = orderBox.value === "date" ? "date" : "name";
    const url = new URL(location.href);
    if (order === "date") {
      url.searchParams.set("order", "date");
    } else {
      url.searchParams.delete("order");
    }
    history.replaceState(history.state, "", url);
    rebuild();
    if (order === "date") {
      if (!complete()) {
        askAll().then(sortSoon, () => {});
      }
      if (!asked) {
        askDates();
      }
    }
  }
  orderBox.hidden = false;
  orderBox.value = new URLSearchParams(location.search).get("order") === "date" ? "date" : "name";
  orderBox.addEventListener("change", applyOrder);

  // The ZIP's name, as the gallery names it (ArchiveName): "pictures-beach-2024.zip".
  function archiveName(text) {
    let joined = text.split(/[ \t\n\r\f\v]+/).map((word) => word.replace(/[\/\\:*?"<>|\u0000-\u001f\u007f]/g, ""))
      .filter(Boolean).join("-");
    const bytes = new TextEncoder().encode(joined);
    if (bytes.length > 60) {
      let cut = 60;
      while (cut > 0 && (bytes[cut] & 0xC0) === 0x80) {
        cut -= 1;
      }
      joined = new TextDecoder().decode(bytes.slice(0, cut));
    }
    joined = joined.replace(/[.-]+$/, "");
    return joined === "" ? "pictures.zip" : "pictures-" + joined + ".zip";
  }

  // While a ZIP is prepared, a note says so; the answer's cookie tells when the download has
  // begun (or that the gallery is busy).
  const zipNote = document.getElementById("zip-note");
  let zipWatch = null;
  zip.addEventListener("click", () => {
    const token = Math.random().toString(36).slice(2, 12);
    const url = new URL(zip.href);
    url.searchParams.set("token", token);
    zip.href = url.pathname + url.search;
    const count = view.filter((entry) => entry.address !== null).length;
    zipNote.textContent = tn("zip_preparing", count);
    zipNote.hidden = false;
    clearInterval(zipWatch);
    const since = Date.now();
    zipWatch = setInterval(() => {
      const state = (document.cookie.match(/(?:^|; )picgallery-zip=(\w+)-(\w+)/) || []);
      const end = (text) => {
        clearInterval(zipWatch);
        zipNote.textContent = text;
        setTimeout(() => {
          if (zipNote.textContent === text) {
            zipNote.hidden = true;
          }
        }, 6000);
      };
      if (state[2] === token) {
        const said = { begun: "zip_begun", busy: "zip_busy" };
        end(t(said[state[1]] || "zip_none"));
      } else if (Date.now() - since > 60000) {
        clearInterval(zipWatch);
        zipNote.hidden = true;
      }
    }, 250);
  });

  function applyFilter() {
    const text = filter.value.trim();
    wanted = fold(text);
    zip.textContent = t(wanted.trim() === "" ? "zip_all" : "zip_these");
    zip.href = "/download.zip" + (text === "" ? "" : "?filter=" + encodeURIComponent(text));
    zip.setAttribute("download", archiveName(text));
    const url = new URL(location.href);
    if (text === "") {
      url.searchParams.delete("q");
    } else {
      url.searchParams.set("q", text);
    }
    history.replaceState(history.state, "", url);
    rebuild();
    if (wanted !== "" && !complete()) {
      askAll().then(summarise, summarise);
    }
  }
  filter.hidden = false;
  filter.value = new URLSearchParams(location.search).get("q") || "";
  filter.addEventListener("input", applyFilter);
  if (orderBox.value === "date") {
    applyOrder();
  }
  if (filter.value !== "") {
    applyFilter();
  }
  fill();

  // The grid's header gives way while the grid scrolls down and comes back as it scrolls up
  // (on a narrow screen: gallery.css), never while the filter is being typed into.
  const header = document.querySelector("header");
  let lastScroll = scrollY;
  addEventListener("scroll", () => {
    const now = scrollY;
    if (now > lastScroll + 4 && now > header.offsetHeight &&
        !header.contains(document.activeElement)) {
      header.classList.add("away");
    } else if (now < lastScroll - 4 || now <= header.offsetHeight) {
      header.classList.remove("away");
    }
    lastScroll = now;
  }, { passive: true });
  header.addEventListener("focusin", () => header.classList.remove("away"));

  // "Open on another device": the gallery's address for other machines as a QR code.
  const share = document.getElementById("share");
  const shareDialog = document.getElementById("share-dialog");
  if (share && shareDialog) {
    share.hidden = false;
    const closeShare = () => {
      shareDialog.hidden = true;
      share.focus();
    };
    share.addEventListener("click", () => {
      shareDialog.hidden = false;
      shareDialog.querySelector(".share-close").focus();
    });
    shareDialog.querySelector(".share-close").addEventListener("click", closeShare);
    shareDialog.addEventListener("click", (event) => {
      if (event.target === shareDialog) {
        closeShare();
      }
    });
    document.addEventListener("keydown", (event) => {
      if (shareDialog.hidden) {
        return;
      }
      if (event.key === "Escape") {
        closeShare();
      } else if (event.key === "Tab") {
        // The focus stays in the dialog: Tab goes round its link and its button.
        const controls = [...shareDialog.querySelectorAll("a[href], button")];
        const at = controls.indexOf(document.activeElement);
        const next = event.shiftKey ? (at <= 0 ? controls.length - 1 : at - 1)
                                    : (at + 1) % controls.length;
        controls[next].focus();
        event.preventDefault();
      }
    });
  }

  const picture = viewer.querySelector(".stage img");
  const title = viewer.querySelector(".title");
  const position = viewer.querySelector(".position");
  const download = viewer.querySelector(".download");
  const spinner = viewer.querySelector(".spinner");
  const failed = viewer.querySelector(".failed");
  const playButton = viewer.querySelector(".play");
  const interval = viewer.querySelector(".interval");
  const infoButton = viewer.querySelector(".info");
  const originalButton = viewer.querySelector(".original");
  const details = viewer.querySelector(".details");
  const keyList = viewer.querySelector(".keys");
  const announce = viewer.querySelector(".announce");
  let list = [];
  let index = -1;
  let opener = null;
  let pushed = false; // the open viewer has a history entry of its own
  let timer = null;   // the slideshow's next step
  const stage = viewer.querySelector(".stage");

  // The viewer goes through the pictures the grid shows (those that can be fetched), in order;
  // each is an entry of the list.
  const available = () => view.filter((entry) => entry.address !== null);
  const thumbnailOf = (entry) => "/thumbnails/" + entry.address;

  // The shape of a picture, from its thumbnail: the grid's, or one fetched for it (the grid
  // fetches only the thumbnails in sight); nothing when there is none.
  function shapeOf(entry) {
    const thumbnail = entry.el && entry.el.querySelector("img");
    if (thumbnail && thumbnail.complete && thumbnail.naturalWidth > 0 &&
        thumbnail.getAttribute("src") !== notLoaded) {
      return Promise.resolve({ w: thumbnail.naturalWidth, h: thumbnail.naturalHeight });
    }
    const probe = new Image();
    probe.srcset = thumbnailOf(entry) + " 1x, " + thumbnailOf(entry) + "?size=640 2x";
    probe.src = thumbnailOf(entry);
    return probe.decode().then(() => ({ w: probe.naturalWidth, h: probe.naturalHeight }),
                               () => null);
  }

  // The image to show a picture with: the smallest of the dense thumbnail and the previews that
  // fills the screen's pixels the picture takes, at its shape (without one, the whole stage).
  function sourceFor(entry, shape) {
    const stage = viewer.querySelector(".stage");
    const width = stage.clientWidth || innerWidth;
    const height = stage.clientHeight || innerHeight;
    let longer = Math.max(width, height);
    if (shape && shape.w > 0 && shape.h > 0) {
      longer = Math.max(shape.w, shape.h) * Math.min(width / shape.w, height / shape.h);
    }
    const needed = longer * (window.devicePixelRatio || 1);
    const preview = "/previews/" + entry.address;
    if (needed <= 640) {
      return thumbnailOf(entry) + "?size=640";
    }
    return needed <= 1280 ? preview + "?size=1280" : preview;
  }

  // Fetches a picture's image ahead, so that it shows at once.  What turns out to be no JPEG
  // (the placeholder comes back) is marked, and never fetched ahead again.
  const ahead = new Map();
  function preload(entry) {
    if (entry.other) {
      return Promise.resolve();
    }
    return shapeOf(entry).then((shape) => {
      const source = sourceFor(entry, shape);
      if (!ahead.has(source)) {
        ahead.set(source, fetch(source).then((response) => {
          if (!(response.headers.get("Content-Type") || "").startsWith("image/jpeg")) {
            entry.other = true;
          }
          return response.blob();
        }).catch(() => ahead.delete(source)));
      }
      return ahead.get(source);
    });
  }

  function address() {
    let hash = "#/" + list[index].address;
    if (timer !== null) {
      hash += "?slideshow=" + interval.value;
    }
    return location.pathname + location.search + hash;
  }

  function show(i) {
    index = (i + list.length) % list.length;
    const item = list[index];
    const name = item.name;
    unzoom();
    size = null;
    originalShown = false;
    spinner.hidden = false;
    failed.hidden = true;
    picture.alt = name;
    picture.removeAttribute("src");
    showPreview(item);
    title.textContent = name;
    viewer.setAttribute("aria-label", name);
    // Said by a screen reader as the picture changes.
    announce.textContent = t("position", { name, n: index + 1, total: list.length });
    position.textContent = index + 1 + " / " + list.length;
    download.href = pictures + item.address;
    download.setAttribute("download", name);
    if (!details.hidden) {
      showDetails();
    }
    if (list.length > 1) { // the neighbours' previews, while this one is looked at
      preload(list[(index + 1) % list.length]);
      preload(list[(index - 1 + list.length) % list.length]);
    }
    if (pushed || !viewer.hidden) {
      history.replaceState({ viewer: true }, "", address());
    }
  }
  picture.addEventListener("load", () => {
    spinner.hidden = true;
  });
  picture.addEventListener("error", () => {
    const source = picture.getAttribute("src");
    if (!source || source === notLoaded) {
      return;
    }
    const item = list[index];
    if (source === pictures + item.address) {
      // An original the browser cannot show (an empty or damaged file): the gallery's image of
      // it, which says why, fitted to the screen.
      unzoom();
      originalShown = false;
      showPreview(item);
      return;
    }
    spinner.hidden = true;
    failed.hidden = false;
    picture.src = notLoaded;
  });

  function open(item, withHistory) {
    list = available();
    if (!list.includes(item)) {
      return;
    }
    opener = item;
    viewer.hidden = false;
    document.body.style.overflow = "hidden";
    if (withHistory) {
      history.pushState({ viewer: true }, "", location.pathname + location.search + "#/");
      pushed = true;
    }
    show(list.indexOf(item));
    viewer.querySelector(".close").focus();
  }

  // Closes the viewer as it is; the history is the caller's.
  function hide() {
    pause();
    viewer.hidden = true;
    keyList.hidden = true;
    document.body.style.overflow = "";
    picture.removeAttribute("src");
    if (opener && view.includes(opener)) {
      renderUpTo(opener);
      opener.el.querySelector("a").focus();
    }
  }

  function close() {
    if (pushed) {
      history.back(); // its popstate hides the viewer
    } else {
      history.replaceState(null, "", location.pathname + location.search);
      hide();
    }
  }

  // The picture a fragment names, or nothing.
  function fromAddress() {
    const match = /^#\/([^?]*)(?:\?(.*))?$/.exec(location.hash);
    if (!match) {
      return null;
    }
    let item = byAddress.get(match[1]);
    if (!item) {
      // Typed or pasted: the address in the encoding the gallery's links have.
      try {
        item = byAddress.get(encodeURIComponent(decodeURIComponent(match[1]))
          .replace(/[!'()*]/g, (c) => "%" + c.charCodeAt(0).toString(16).toUpperCase()));
      } catch (e) {
        // Bytes that are no UTF-8: as they are.
      }
    }
    const seconds = new URLSearchParams(match[2] || "").get("slideshow");
    return { item, seconds };
  }

  function followAddress() {
    const named = fromAddress();
    if (named && !named.item && !complete()) {
      // A picture beyond the part of the list the page has: the rest first.
      askAll().then(followAddress, () => {});
      return;
    }
    if (!named || !named.item) {
      if (!viewer.hidden) {
        pushed = false;
        hide();
      }
      return;
    }
    if (viewer.hidden) {
      open(named.item, false);
    } else {
      show(list.indexOf(named.item));
    }
    if (named.seconds && [...interval.options].some((o) => o.value === named.seconds)) {
      interval.value = named.seconds;
      play();
    }
  }
  addEventListener("popstate", followAddress);

  // The details of the picture shown, fetched once per picture.
  const detailsOf = new Map();
  function showDetails() {
    const link = list[index];
    const url = "/api/pictures/" + link.address;
    const terms = details.querySelector("dl");
    if (!detailsOf.has(url)) {
      detailsOf.set(url, fetch(url).then((r) => (r.ok ? r.json() : null)).catch(() => null));
    }
    detailsOf.get(url).then((d) => {
      if (list[index] !== link) {
        return;
      }
      const rows = [];
      if (!d) {
        rows.push(["", t("details_unread")]);
      } else {
        if (d.problem) rows.push([t("detail_problem"), d.problem]);
        if (d.taken) rows.push([t("detail_taken"), takenText(d.taken)]);
        const camera = [d.make, d.model].filter(Boolean).join(" ");
        if (camera) rows.push([t("detail_camera"), camera]);
        if (d.exposure) rows.push([t("detail_exposure"), d.exposure]);
        if (d.aperture) rows.push([t("detail_aperture"), d.aperture]);
        if (d.focalLength) rows.push([t("detail_focal_length"), d.focalLength]);
        if (d.iso) rows.push(["ISO", d.iso]);
        if (d.width) rows.push([t("detail_pixels"), d.width + " × " + d.height]);
        rows.push([t("detail_size"), bytesText(d.bytes)]);
      }
      terms.replaceChildren(...rows.flatMap(([term, value]) => {
        const dt = document.createElement("dt");
        dt.textContent = term;
        const dd = document.createElement("dd");
        dd.textContent = value;
        return [dt, dd];
      }));
    });
  }
  // Numbers, sizes and dates in the page's language.
  const numbers = new Intl.NumberFormat(writing);
  const kilobytes = new Intl.NumberFormat(writing, { style: "unit", unit: "kilobyte", maximumFractionDigits: 0 });
  const megabytes = new Intl.NumberFormat(writing, { style: "unit", unit: "megabyte", minimumFractionDigits: 1, maximumFractionDigits: 1 });
  const takenFormat = new Intl.DateTimeFormat(writing, { dateStyle: "long", timeStyle: "medium" });
  // The EXIF date as "YYYY-MM-DD HH:MM:SS" (the picture's own time, no zone): as written in the
  // page's language, or as it is when it is no such date.
  function takenText(text) {
    const m = /^(\d{4})-(\d\d)-(\d\d)[ T](\d\d):(\d\d):(\d\d)$/.exec(text);
    if (!m) {
      return text;
    }
    const [year, month, day, hour, minute, second] = m.slice(1).map(Number);
    const date = new Date(year, month - 1, day, hour, minute, second);
    return Number.isNaN(date.getTime()) ? text : takenFormat.format(date);
  }
  function bytesText(n) {
    const whole = tn("bytes", n).replace(String(n), numbers.format(n));
    if (n < 1024 * 1024) {
      return n < 1024 ? whole : kilobytes.format(n / 1024) + " (" + whole + ")";
    }
    return megabytes.format(n / 1024 / 1024) + " (" + whole + ")";
  }
  function toggleDetails() {
    details.hidden = !details.hidden;
    infoButton.setAttribute("aria-pressed", String(!details.hidden));
    if (!details.hidden) {
      showDetails();
    }
  }

  // Zoom: the picture fitted to the stage, or at a scale of its original's pixels (1: 100 %),
  // moved by `pan` (its top left corner in the stage).  The screen-sized preview shows until the
  // original is needed, when the scale asks for more pixels than the preview has, and has come.
  let zoom = null;          // null: fitted
  let pan = { x: 0, y: 0 };
  let size = null;          // the original's pixels, once known
  let originalShown = false; // the picture shows the original
  const mostZoom = 4;
  function showPreview(entry) {
    shapeOf(entry).then((shape) => {
      if (list[index] === entry && !originalShown) {
        picture.src = sourceFor(entry, shape);
      }
    });
  }
  // The original's size in pixels: from its details, else from the original itself.
  function sizeOf(entry) {
    const url = "/api/pictures/" + entry.address;
    if (!detailsOf.has(url)) {
      detailsOf.set(url, fetch(url).then((r) => (r.ok ? r.json() : null)).catch(() => null));
    }
    return detailsOf.get(url).then((d) => {
      if (d && d.width > 0 && d.height > 0) {
        return { w: d.width, h: d.height };
      }
      const probe = new Image();
      probe.src = pictures + entry.address;
      return probe.decode().then(() => ({ w: probe.naturalWidth, h: probe.naturalHeight }),
                                 () => null);
    });
  }
  const fitScale = () => Math.min(1, stage.clientWidth / size.w, stage.clientHeight / size.h);
  // The scale the picture shows at now, and its top left corner in the stage.
  function shown() {
    if (zoom !== null) {
      return { scale: zoom, x: pan.x, y: pan.y };
    }
    const box = picture.getBoundingClientRect();
    const frame = stage.getBoundingClientRect();
    return { scale: size ? box.width / size.w : 1, x: box.left - frame.left, y: box.top - frame.top };
  }
  function place() {
    if (zoom === null || !size) {
      picture.classList.remove("zoomed");
      picture.style.width = picture.style.height = picture.style.transform = "";
      originalButton.setAttribute("aria-pressed", "false");
      return;
    }
    const w = size.w * zoom;
    const h = size.h * zoom;
    // Never further than its edges; centred on a side smaller than the stage.
    const clamp = (at, length, room) => (length <= room ? (room - length) / 2
                                         : Math.min(0, Math.max(room - length, at)));
    pan = { x: clamp(pan.x, w, stage.clientWidth), y: clamp(pan.y, h, stage.clientHeight) };
    picture.classList.add("zoomed");
    picture.style.width = w + "px";
    picture.style.height = h + "px";
    picture.style.transform = "translate(" + pan.x + "px, " + pan.y + "px)";
    originalButton.setAttribute("aria-pressed", "true");
    // The original once the preview's pixels do not reach: fetched, then shown in its place.
    const needed = w * (window.devicePixelRatio || 1);
    if (!originalShown && picture.complete && needed > picture.naturalWidth + 1) {
      originalShown = true;
      const entry = list[index];
      const original = new Image();
      original.src = pictures + entry.address;
      original.decode().then(() => {
        if (list[index] === entry && originalShown) {
          picture.src = original.src;
        }
      }, () => {
        if (list[index] === entry) {
          originalShown = false; // the preview stays
        }
      });
    }
  }
  function unzoom() {
    zoom = null;
    place();
  }
  // To `scale` (fitted, at most), keeping the picture's point at (x, y) of the stage where it is.
  function zoomTo(scale, x, y) {
    const entry = list[index];
    const go = () => {
      if (list[index] !== entry || !size) {
        return;
      }
      const now = shown();
      const fit = fitScale();
      const target = Math.min(mostZoom, Math.max(fit, scale));
      if (target <= fit * 1.001) {
        unzoom();
        return;
      }
      const u = (x - now.x) / now.scale;
      const v = (y - now.y) / now.scale;
      zoom = target;
      pan = { x: x - u * target, y: y - v * target };
      place();
    };
    if (size) {
      go();
    } else {
      sizeOf(entry).then((known) => {
        if (list[index] === entry && known) {
          size = known;
          go();
        }
      });
    }
  }
  // Fit and 100 % in turn, at a point of the stage (its middle when none is given).
  function toggleZoom(x, y) {
    if (zoom !== null) {
      unzoom();
    } else {
      zoomTo(1, x === undefined ? stage.clientWidth / 2 : x,
             y === undefined ? stage.clientHeight / 2 : y);
    }
  }
  function panBy(dx, dy) {
    pan = { x: pan.x + dx, y: pan.y + dy };
    place();
  }
  addEventListener("resize", () => {
    if (!viewer.hidden) {
      place();
    }
  });
  const toggleOriginal = () => toggleZoom();

  // The slideshow: the next picture every few seconds, once its image is fetched.
  function play() {
    pause();
    playButton.setAttribute("aria-pressed", "true");
    playButton.querySelector(".label").textContent = t("pause");
    const step = () => {
      timer = setTimeout(() => {
        const next = list[(index + 1) % list.length];
        preload(next).then(() => {
          if (timer !== null) {
            show(index + 1);
            step();
          }
        });
      }, Number(interval.value) * 1000);
    };
    step();
    history.replaceState({ viewer: true }, "", address());
  }
  function pause() {
    if (timer === null) {
      return;
    }
    clearTimeout(timer);
    timer = null;
    playButton.setAttribute("aria-pressed", "false");
    playButton.querySelector(".label").textContent = t("play");
    if (!viewer.hidden) {
      history.replaceState({ viewer: true }, "", address());
    }
  }
  const togglePlay = () => (timer === null ? play() : pause());
  playButton.addEventListener("click", togglePlay);
  interval.addEventListener("change", () => {
    if (timer !== null) {
      play();
    }
  });
  // Any other input pauses it.
  for (const kind of ["pointerdown", "wheel", "touchstart"]) {
    viewer.addEventListener(kind, (event) => {
      if (!event.target.closest(".play, .interval")) {
        pause();
      }
    }, { passive: true });
  }

  grid.addEventListener("click", (event) => {
    const link = event.target.closest("a");
    if (!link || event.button !== 0 || event.ctrlKey || event.metaKey || event.shiftKey) {
      return;
    }
    event.preventDefault();
    open(entryOfCard.get(link.closest(".item")), true);
  });
  viewer.querySelector(".prev").addEventListener("click", () => show(index - 1));
  viewer.querySelector(".next").addEventListener("click", () => show(index + 1));
  viewer.querySelector(".close").addEventListener("click", close);
  infoButton.addEventListener("click", toggleDetails);
  originalButton.addEventListener("click", toggleOriginal);

  // The rarer actions, in a menu on a narrow screen (on a wide one they are in the bar).
  const moreButton = viewer.querySelector(".more");
  const menu = viewer.querySelector(".menu");
  // `byKey`: opened with a key, the focus goes to its first action.
  function showMenu(open, byKey) {
    menu.classList.toggle("open", open);
    moreButton.setAttribute("aria-expanded", String(open));
    if (open && byKey) {
      const first = [...menu.querySelectorAll("select, button, a[href]")][0];
      if (first) {
        first.focus();
      }
    }
  }
  moreButton.addEventListener("click", (event) => {
    showMenu(!menu.classList.contains("open"), event.detail === 0);
  });
  menu.addEventListener("click", (event) => {
    if (event.target.closest("button, a")) {
      showMenu(false);
    }
  });
  viewer.addEventListener("pointerdown", (event) => {
    if (menu.classList.contains("open") && !event.target.closest(".menu, .more")) {
      showMenu(false);
    }
  });

  // The focus stays inside the open viewer: Tab goes round its controls.
  function focusable() {
    return Array.from(viewer.querySelectorAll("button, a[href], select"))
      .filter((e) => e.offsetParent !== null);
  }

  document.addEventListener("keydown", (event) => {
    if (viewer.hidden || event.ctrlKey || event.metaKey || event.altKey) {
      return;
    }
    if (event.key === "Tab") {
      const controls = focusable();
      const at = controls.indexOf(document.activeElement);
      const next = event.shiftKey ? (at <= 0 ? controls.length - 1 : at - 1)
                                  : (at + 1) % controls.length;
      controls[next].focus();
      event.preventDefault();
      return;
    }
    if (event.target === interval && event.key !== "Escape") {
      return; // the list's own keys
    }
    if (event.key !== " ") {
      pause();
    }
    const step = Math.max(40, Math.min(stage.clientWidth, stage.clientHeight) / 8);
    const arrows = { ArrowLeft: [step, 0], ArrowRight: [-step, 0], ArrowUp: [0, step],
                     ArrowDown: [0, -step] };
    if (zoom !== null && arrows[event.key]) {
      panBy(...arrows[event.key]); // a zoomed picture moves under the arrows
    } else if (event.key === "ArrowRight") {
      show(index + 1);
    } else if (event.key === "ArrowLeft") {
      show(index - 1);
    } else if (event.key === "+" || event.key === "=") {
      zoomTo((zoom === null ? shown().scale : zoom) * 1.5, stage.clientWidth / 2,
             stage.clientHeight / 2);
    } else if (event.key === "-") {
      if (zoom !== null) {
        zoomTo(zoom / 1.5, stage.clientWidth / 2, stage.clientHeight / 2);
      }
    } else if (event.key === "0") {
      unzoom();
    } else if (event.key === " ") {
      togglePlay();
    } else if (event.key === "i") {
      toggleDetails();
    } else if (event.key === "o") {
      toggleOriginal();
    } else if (event.key === "?") {
      keyList.hidden = !keyList.hidden;
    } else if (event.key === "Escape") {
      if (menu.classList.contains("open")) {
        showMenu(false);
        moreButton.focus();
      } else if (!keyList.hidden) {
        keyList.hidden = true;
      } else {
        close();
      }
    } else {
      return;
    }
    event.preventDefault();
  });

  // The stage's gestures, with a mouse or fingers: a double click or a double tap is fit or
  // 100 % at its point; two fingers pinch; a drag moves a zoomed picture; a swipe of a fitted
  // one goes to the next or the previous picture.
  const pointers = new Map(); // the pointers down on the stage: where they are
  let gesture = null;         // what they do: { kind: "drag"|"pinch"|"tap", ... }
  let lastTap = null;         // the last tap of a finger, for a double tap
  const inStage = (event) => {
    const frame = stage.getBoundingClientRect();
    return { x: event.clientX - frame.left, y: event.clientY - frame.top };
  };
  let tappedTwice = 0; // when a double tap last zoomed: the browser's dblclick of it does not
  stage.addEventListener("dblclick", (event) => {
    if (event.target.closest(".nav") || Date.now() - tappedTwice < 800) {
      return;
    }
    const at = inStage(event);
    toggleZoom(at.x, at.y);
    event.preventDefault();
  });
  stage.addEventListener("pointerdown", (event) => {
    if (event.target.closest(".nav") || (event.pointerType === "mouse" && event.button !== 0)) {
      return;
    }
    pointers.set(event.pointerId, inStage(event));
    stage.setPointerCapture(event.pointerId);
    const entry = list[index];
    if (!size) {
      // The original's size, for the zoom that may follow.
      sizeOf(entry).then((known) => {
        if (list[index] === entry && !size) {
          size = known;
        }
      });
    }
    const points = [...pointers.values()];
    if (points.length === 2) {
      const [a, b] = points;
      // The width the picture shows at now: its scale once the original's size is known.
      const width = zoom !== null && size ? zoom * size.w : picture.getBoundingClientRect().width;
      gesture = { kind: "pinch", distance: Math.hypot(a.x - b.x, a.y - b.y) || 1, width,
                  x: (a.x + b.x) / 2, y: (a.y + b.y) / 2, moved: true };
    } else if (points.length === 1) {
      gesture = { kind: "drag", start: points[0], last: points[0], at: Date.now(), moved: false,
                  touch: event.pointerType !== "mouse" };
    }
    if (event.pointerType === "mouse") {
      event.preventDefault(); // no image dragged out of the page
    }
  });
  stage.addEventListener("pointermove", (event) => {
    if (!pointers.has(event.pointerId) || !gesture) {
      return;
    }
    const point = inStage(event);
    pointers.set(event.pointerId, point);
    if (gesture.kind === "pinch" && pointers.size === 2 && size) {
      const [a, b] = [...pointers.values()];
      const scale = gesture.width / size.w * Math.hypot(a.x - b.x, a.y - b.y) / gesture.distance;
      zoomTo(scale, gesture.x, gesture.y);
    } else if (gesture.kind === "drag") {
      if (Math.hypot(point.x - gesture.start.x, point.y - gesture.start.y) > 8) {
        gesture.moved = true;
      }
      if (zoom !== null) {
        panBy(point.x - gesture.last.x, point.y - gesture.last.y);
      }
      gesture.last = point;
    }
  });
  function pointerEnded(event) {
    if (!pointers.has(event.pointerId)) {
      return;
    }
    const point = inStage(event);
    pointers.delete(event.pointerId);
    if (!gesture) {
      return;
    }
    if (gesture.kind === "pinch") {
      if (pointers.size === 0) {
        gesture = null;
      } else {
        // One finger left on the stage: it drags, and taps no more.
        const rest = [...pointers.values()][0];
        gesture = { kind: "drag", start: rest, last: rest, at: 0, moved: true, touch: true };
      }
      return;
    }
    const dx = point.x - gesture.start.x;
    const dy = point.y - gesture.start.y;
    if (gesture.touch && !gesture.moved && Date.now() - gesture.at < 300) {
      // A tap; two near each other within 300 ms are a double tap.
      if (lastTap && Date.now() - lastTap.at < 300 &&
          Math.hypot(point.x - lastTap.x, point.y - lastTap.y) < 40) {
        lastTap = null;
        tappedTwice = Date.now();
        toggleZoom(point.x, point.y);
      } else {
        lastTap = { x: point.x, y: point.y, at: Date.now() };
      }
    } else if (gesture.touch && zoom === null && Math.abs(dx) > 50 &&
               Math.abs(dx) > 2 * Math.abs(dy)) {
      show(index + (dx < 0 ? 1 : -1));
    }
    gesture = null;
  }
  stage.addEventListener("pointerup", pointerEnded);
  stage.addEventListener("pointercancel", pointerEnded);
  stage.addEventListener("wheel", (event) => {
    if (zoom !== null) {
      panBy(-event.deltaX, -event.deltaY);
      event.preventDefault();
    }
  }, { passive: false });

  followAddress(); // a shared or reloaded address opens its picture
})();
