"use strict";
// What the install and the uninstall page share: the run's secret on every
// request, paths that break after a separator, the step indicator and the
// stream of the backend's state. Loaded before each page's own script.

const token = new URLSearchParams(location.search).get("token") || "";
const RECONNECTS = 3;      // failed reconnects in a row before the page gives up

const $ = (id) => document.getElementById(id);

function api(path, body, signal) {
  const init = { headers: { "X-Quorvane-Token": token }, cache: "no-store", signal };
  if (body !== undefined) {
    init.method = "POST";
    init.headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  return fetch(path, init);
}

// Lets a long path break after a separator rather than anywhere, or not at all.
function setPathText(el, text) {
  el.replaceChildren();
  for (const part of String(text).split(/(?<=[\\/])/)) {
    el.append(part, document.createElement("wbr"));
  }
}

// Marks the steps before `current` done and `current` as the one the user is at;
// a small window shows the same as one line, "Step 3 of 5: Folder".
function markSteps(current) {
  let passed = true;
  const steps = [...$("steps").children].filter((li) => !li.hidden);
  for (const li of $("steps").children) {
    const here = li.dataset.step === current;
    if (here) passed = false;
    li.classList.toggle("done", passed && !here);
    if (here) li.setAttribute("aria-current", "step");
    else li.removeAttribute("aria-current");
  }
  const at = steps.findIndex((li) => li.dataset.step === current);
  if (at >= 0) {
    $("step-line").textContent = "Step " + (at + 1) + " of " + steps.length + ": " +
        steps[at].textContent;
  }
}

// As in Windows setups: Esc is the view's Cancel, Enter its default button,
// unless a dialog has the keys, or the focus is on another button or in a
// box of many lines, where Enter means what it means there.
function bindKeys(currentView) {
  document.addEventListener("keydown", (e) => {
    if (e.defaultPrevented || e.isComposing || e.altKey || e.ctrlKey || e.metaKey) return;
    if (document.querySelector("dialog[open]")) return;
    const view = currentView();
    if (!view || view.closest("fieldset")?.disabled) return;
    let button = null;
    if (e.key === "Escape") {
      button = view.querySelector("[data-cancel]");
    } else if (e.key === "Enter" && !e.shiftKey) {
      const at = document.activeElement;
      if (at && (at.tagName === "BUTTON" || at.tagName === "TEXTAREA" ||
                 at.tagName === "SELECT" || at.isContentEditable ||
                 at.getAttribute("role") === "document")) return;
      button = view.querySelector("[data-default]");
    }
    if (!button || button.disabled || button.hidden || !button.offsetParent) return;
    e.preventDefault();
    button.click();
  });
}

// Finish, Close or Cancel at the end: the backend ends once this window
// has gone. closed() shows the page's last view; stream() is the open state
// stream, let go of when the browser keeps the window (an ordinary tab), so
// the backend need not wait for a window that stays.
async function endRun(button, choices, closed, stream) {
  button.disabled = true;
  try {
    const res = await api("/api/finish", { ...choices, button: button.textContent });
    if (!res.ok) { button.disabled = false; return; }
  } catch (e) {
    // The backend may already be gone; the page is done either way.
  }
  closed();
  window.close();
  setTimeout(() => stream()?.abort(), 1000);
}

// Follows the backend's state until the page closes; the open stream is also
// how the backend knows the page is still here. page: { closing(), accept(state),
// stop(), opened(abortController) }.
async function followState(page) {
  let failures = 0;
  while (!page.closing()) {
    let reached = false;
    const stream = new AbortController();
    page.opened(stream);
    try {
      const res = await api("/api/events", undefined, stream.signal);
      if (!res.ok) throw new Error("HTTP " + res.status);
      reached = true;
      const reader = res.body.getReader();
      const decoder = new TextDecoder();
      let pending = "";
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        pending += decoder.decode(value, { stream: true });
        let nl;
        while ((nl = pending.indexOf("\n")) >= 0) {
          const msg = JSON.parse(pending.slice(0, nl));
          pending = pending.slice(nl + 1);
          if (!msg.ping) page.accept(msg);
        }
      }
    } catch (e) {
      // Lost the backend for a moment, or for good: try again shortly.
    }
    failures = reached ? 0 : failures + 1;
    if (page.closing()) return;
    if (failures >= RECONNECTS) return page.stop();
    await new Promise((r) => setTimeout(r, 1000));
  }
}

// ---- "Show details": what was done, kept and skipped, as the backend lists it.
// The state carries only the newest items, numbered; items that came and went
// between two states are counted where they were.

const DETAIL_LINES = 500;  // lines the list keeps; the oldest go first
const details = { run: null, seen: 0 };

function showDetails(state) {
  const d = state.details;
  const list = $("details-list");
  if (state.run !== details.run) {
    details.run = state.run;
    details.seen = 0;
    list.replaceChildren();
  }
  $("details").hidden = !(d && d.count);
  if (!d) return;
  const atEnd = list.scrollTop + list.clientHeight >= list.scrollHeight - 4;
  for (const [n, kind, text] of d.items) {
    if (n <= details.seen) continue;
    if (n > details.seen + 1) detailLine("gap", plural(n - details.seen - 1, "more line", "more lines") + " not shown");
    detailLine(kind, text);
    details.seen = n;
  }
  while (list.childElementCount > DETAIL_LINES) list.firstElementChild.remove();
  if (atEnd) list.scrollTop = list.scrollHeight;
}

// How many of the product's files are through, the count the user was shown before.
function showCount(state, words) {
  const [done, total] = state.count || [0, 0];
  $("progress-count").hidden = !total;
  $("progress-count").textContent = total ? words + ": " + done + " of " + total : "";
}

function plural(n, one, many) { return n + " " + (n === 1 ? one : many); }

function detailLine(kind, text) {
  const li = document.createElement("li");
  li.className = "detail-" + kind;
  setPathText(li, text);
  $("details-list").append(li);
}

// The one list moves into the view shown, so it reads on after the progress.
function placeDetails(view) {
  const slot = view.querySelector(".details-slot");
  if (slot && $("details").parentElement !== slot) slot.append($("details"));
}

function bindDetails() {
  $("details-toggle").addEventListener("click", () => {
    const open = $("details-list").hidden;
    $("details-list").hidden = !open;
    $("details-toggle").setAttribute("aria-expanded", String(open));
    $("details-toggle").textContent = open ? "Hide details" : "Show details";
    $("details").classList.toggle("open", open);
    if (open) $("details-list").scrollTop = $("details-list").scrollHeight;
  });
}

// The programs that hold the folder's files, one line each, as the backend names them.
function showHolders(list, holders) {
  list.replaceChildren();
  for (const h of holders || []) {
    const li = document.createElement("li");
    li.textContent = h.text;
    list.append(li);
  }
}

function showDetail(el, detail) {
  el.hidden = !detail;
  el.textContent = detail ? "Details: " + detail : "";
}
