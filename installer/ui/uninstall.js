"use strict";
// The uninstall page. The server owns the uninstall's state and streams it
// here; this file only shows it and sends the user's choice back.

const views = ["confirm", "progress", "held", "error", "problem", "finish", "closed"];
const stepOf = { confirm: "confirm", problem: "confirm", progress: "removing",
                 held: "removing", error: "removing", finish: "finished" };
let state = null;
let info = {};
let closing = false;
let shown = null;
let stream = null;
let closedText = "";

// What the install wrote outside its folder, by kind: a shortcut is a .lnk or
// a .desktop file; the rest (the menu's icon) is not a shortcut.
function shortcutWords(paths) {
  const links = paths.filter((p) => /\.(lnk|desktop)$/i.test(p)).length;
  const icons = paths.length - links;
  const words = [];
  if (links) words.push(links === 1 ? "its shortcut" : "its " + links + " shortcuts");
  if (icons) words.push(icons === 1 ? "its icon" : "its " + icons + " icons");
  return words.join(" and ");
}

function listInto(el, names, count) {
  el.replaceChildren();
  for (const name of names) {
    const li = document.createElement("li");
    li.className = "path";
    setPathText(li, name);
    el.append(li);
  }
  if (count > names.length) {
    const li = document.createElement("li");
    li.textContent = "and " + (count - names.length) + " more";
    el.append(li);
  }
}

function markStep(name) {
  if (stepOf[name]) markSteps(stepOf[name]);
}

function show(name) {
  if (name === shown) return;
  for (const v of views) $("view-" + v).hidden = v !== name;
  shown = name;
  markStep(name);
  placeDetails($("view-" + name));
  $("view-" + name).querySelector("h2").focus();
}

function accept(next) {
  if (!state || next.version >= state.version) state = next;
  render();
}

function showSurvey(s) {
  setPathText($("confirm-destination"), s.destination);
  $("confirm-files").textContent = "the program: " + plural(s.files, "file", "files") +
      " that Setup installed";
  const shortcuts = s.shortcuts || [];
  $("confirm-shortcuts").hidden = !shortcuts.length;
  $("confirm-shortcuts").textContent = shortcutWords(shortcuts);
  if (shortcuts.length) $("confirm-shortcuts").title = shortcuts.join("\n");
  $("confirm-entry").hidden = !s.entry;
  $("confirm-entry").textContent = "its entry in Apps & features";
  $("confirm-changed").hidden = !s.changedCount;
  if (s.changedCount) {
    setPathText($("confirm-changed"), plural(s.changedCount, "file", "files") +
        " of the program changed since it was installed; being part of it, " +
        (s.changedCount === 1 ? "it is" : "they are") + " removed too: " +
        s.changed.join(", ") + (s.changedCount > s.changed.length ? " and more" : "") + ".");
  }
  setPathText($("confirm-kept"), s.keptCount ?
      (s.keptCount === 1 ? "Your own file in " + s.destination + " stays where it is: "
       : "Your own " + s.keptCount + " files and folders in " + s.destination +
         " stay where they are: ") + s.kept.join(", ") +
      (s.keptCount > s.kept.length ? " and " + (s.keptCount - s.kept.length) + " more" : "") + "." :
      "There are no files of your own in that folder; it is removed with the program.");
  $("confirm-resumed").hidden = !s.resumed;
}

function render() {
  if (state) {
    setPathText($("notice"), state.notice || "");
    $("notice").hidden = !state.notice;
    showDetails(state);
    showCount(state, "Files removed");
  }
  if (closing) {
    if (closedText) setPathText($("closed-message"), closedText);
    return show("closed");
  }
  if (!state) return;
  const phase = state.phase;
  if (phase === "running") {
    setPathText($("progress-destination"), state.destination);
    $("progress-bar").value = state.percent;
    $("progress-percent").textContent = state.percent + " %";
    setPathText($("progress-file"), state.file);
    return show("progress");
  }
  if (phase === "done") {
    setPathText($("finish-message"), state.message);
    $("finish-kept-box").hidden = !state.keptCount;
    listInto($("finish-kept"), state.kept || [], state.keptCount || 0);
    return show("finish");
  }
  if (phase === "held") {
    setPathText($("held-message"), state.message);
    showHolders($("held-list"), state.holders);
    return show("held");
  }
  if (phase === "error") {
    setPathText($("error-message"), state.message);
    showDetail($("error-detail"), state.detail);
    return show("error");
  }
  if (info.problem) {
    setPathText($("problem-message"), info.problem);
    return show("problem");
  }
  show("confirm");
}

function stop() {
  $("controls").disabled = true;
  $("stopped").hidden = false;
  $("stopped").focus();
}

function follow() {
  return followState({ closing: () => closing, accept, stop, opened: (s) => { stream = s; } });
}

async function startUninstall(e) {
  const button = e?.currentTarget || $("uninstall");
  if (button.disabled) return;
  button.disabled = true;
  try {
    const res = await api("/api/uninstall", {});
    const data = await res.json();
    if (res.ok) accept(data);
  } finally {
    button.disabled = false;
  }
}

function finish(button) {
  return endRun(button, {}, () => { closing = true; render(); }, () => stream);
}

function bind() {
  $("uninstall").addEventListener("click", startUninstall);
  // Retry asks for the same uninstall again, once the programs are closed.
  $("held-retry").addEventListener("click", startUninstall);
  for (const id of ["confirm-cancel", "held-cancel"]) {
    $(id).addEventListener("click", (e) => {
      closedText = info.product + " was not uninstalled. You can close this window now.";
      finish(e.currentTarget);
    });
  }
  for (const id of ["finish", "error-close", "problem-close"]) {
    $(id).addEventListener("click", (e) => finish(e.currentTarget));
  }
  bindDetails();
  bindKeys(() => (shown ? $("view-" + shown) : null));
  // The removal goes on when the window closes: the browser's own question
  // keeps it from being closed by mistake meanwhile.
  window.addEventListener("beforeunload", (e) => {
    if (closing || shown !== "progress") return;
    e.preventDefault();
    e.returnValue = "";
  });
}

async function init() {
  bind();
  try {
    info = await (await api("/api/info")).json();
    for (const el of document.querySelectorAll("[data-product]")) el.textContent = info.product;
    for (const el of document.querySelectorAll("[data-publisher]")) el.textContent = info.publisher || "";
    const version = (info.survey && info.survey.version) || info.version;
    for (const el of document.querySelectorAll("[data-installed-version]")) el.textContent = version;
    document.title = "Uninstall " + info.product;
    if (info.survey) showSurvey(info.survey);
    state = info.state;
  } catch (e) {
    $("closed-message").textContent = "The uninstaller does not answer.";
    closing = true;
  }
  render();
  follow();
}

init();
