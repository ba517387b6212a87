"use strict";
// The page of the installer. The server owns the install state and streams it
// here; this file only shows it and sends the user's choices back.

const token = new URLSearchParams(location.search).get("token") || "";
const views = ["welcome", "destination", "progress", "error", "finish", "closed"];
let localView = "welcome"; // where the user is while nothing is running
let dismissedRun = 0;      // the run whose error view the user has left
let state = null;
let closing = false;

const $ = (id) => document.getElementById(id);

function api(path, body) {
  const init = { headers: { "X-Quorvane-Token": token }, cache: "no-store" };
  if (body !== undefined) {
    init.method = "POST";
    init.headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  return fetch(path, init);
}

function show(name) {
  for (const v of views) $("view-" + v).hidden = v !== name;
}

// Answers and the stream can arrive in any order: keep the newest state.
function accept(next) {
  if (!state || next.version >= state.version) state = next;
  render();
}

function render() {
  if (closing) return show("closed");
  if (!state) return show(localView);
  const phase = state.phase;
  if (phase === "running") {
    $("progress-destination").textContent = state.destination;
    $("progress-bar").value = state.percent;
    $("progress-percent").textContent = state.percent + " %";
    $("progress-file").textContent = state.file;
    return show("progress");
  }
  if (phase === "done") {
    $("progress-bar").value = 100;
    $("progress-percent").textContent = "100 %";
    $("finish-message").textContent = state.message;
    return show("finish");
  }
  if ((phase === "error" || phase === "cancelled") && state.run !== dismissedRun) {
    $("error-title").textContent =
      phase === "cancelled" ? "Installation cancelled" : "Installation failed";
    $("error-message").textContent = state.message;
    return show("error");
  }
  show(localView);
}

// The open stream is also how the backend knows this page is still here.
async function follow() {
  while (!closing) {
    try {
      const res = await api("/api/events");
      if (!res.ok) throw new Error("HTTP " + res.status);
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
          if (!msg.ping) accept(msg);
        }
      }
    } catch (e) {
      // Lost the backend for a moment, or for good: try again shortly.
    }
    if (!closing) await new Promise((r) => setTimeout(r, 1000));
  }
}

async function startInstall() {
  const destination = $("destination").value;
  const err = $("destination-error");
  err.hidden = true;
  $("install").disabled = true;
  try {
    const res = await api("/api/install", { destination });
    const data = await res.json();
    if (!res.ok) {
      err.textContent = data.error || "The installation could not start.";
      err.hidden = false;
      return;
    }
    $("cancel").disabled = false;
    accept(data);
  } catch (e) {
    err.textContent = "The installer backend does not answer.";
    err.hidden = false;
  } finally {
    $("install").disabled = false;
  }
}

async function finish() {
  $("finish").disabled = true;
  try {
    const res = await api("/api/finish", {});
    if (!res.ok) { $("finish").disabled = false; return; }
  } catch (e) {
    // The backend may already be gone; the page is done either way.
  }
  closing = true;
  render();
  window.close();
}

function bind() {
  $("welcome-next").onclick = () => { localView = "destination"; render(); $("destination").focus(); };
  $("destination-back").onclick = () => { localView = "welcome"; render(); };
  $("install").onclick = startInstall;
  $("destination").onkeydown = (e) => { if (e.key === "Enter") startInstall(); };
  $("cancel").onclick = () => { $("cancel").disabled = true; api("/api/cancel", {}); };
  $("error-back").onclick = () => { dismissedRun = state.run; localView = "destination"; render(); };
  $("finish").onclick = finish;
}

async function init() {
  bind();
  try {
    const info = await (await api("/api/info")).json();
    for (const el of document.querySelectorAll("[data-product]")) el.textContent = info.product;
    for (const el of document.querySelectorAll("[data-version]")) el.textContent = info.version;
    document.title = info.product + " Setup";
    $("destination").value = info.defaultDestination;
    state = info.state;
  } catch (e) {
    $("closed-message").textContent = "The installer backend does not answer.";
    closing = true;
  }
  render();
  follow();
}

init();
