"use strict";
// The page of the installer. The server owns the install state and streams it
// here; this file only shows it and sends the user's choices back.

const views = ["welcome", "licence", "destination", "progress", "held", "cancelled", "error",
               "finish", "closed"];
// Which step of the indicator each view belongs to.
const stepOf = { welcome: "welcome", licence: "licence", destination: "folder",
                 progress: "installing", held: "installing", cancelled: "installing",
                 error: "installing",
                 finish: "finished" };
const SURVEY_PAUSE = 250;  // ms of no typing before the folder is looked at
let localView = "welcome"; // where the user is while nothing is running
let dismissedRun = 0;      // the run whose error or cancelled view the user has left
let state = null;
let closing = false;
let stopped = false;
let shown = null;
let stream = null;         // aborts the open progress stream
let info = {};             // what /api/info said about the product
let surveyed = null;       // the newest answer about the folder field, with its text
let surveys = 0;           // numbers the questions, so only the newest answer counts
let surveyTimer = null;
let closedText = "";
let earlier = null;        // the install already on this computer: {version, relation, where}
// Leaving before these are through asks first, and so does closing the window.
const ASKS_TO_LEAVE = new Set(["welcome", "licence", "destination", "progress"]);
// What the button that starts the install says, by what is in the folder.
const START_WORDS = { update: "Update", same: "Repair", older: "Install the older version" };
const DOING_WORDS = { update: ["Updating", "Updating the install in"],
                      same: ["Repairing", "Repairing the install in"] };
let lastInstall = null;    // the request Retry sends again

function markStep(name) {
  const current = stepOf[name];
  if (current) markSteps(current);  // "Setup has ended" keeps the step the user left
}

function show(name) {
  if (name === shown) return;
  for (const d of ["picker", "confirm"]) if ($(d).open) $(d).close("gone");
  for (const v of views) $("view-" + v).hidden = v !== name;
  shown = name;
  markStep(name);
  placeDetails($("view-" + name));
  // The folder may have changed meanwhile (an install, a cancel): look again.
  if (name === "destination") { surveyed = null; surveyNow(); }
  // Screen readers start at the new view's heading, not at the top of the page.
  if (!stopped) $("view-" + name).querySelector("h2").focus();
}

// Answers and the stream can arrive in any order: keep the newest state.
function accept(next) {
  if (!state || next.version >= state.version) state = next;
  render();
}

function render() {
  if (state) {
    setPathText($("notice"), state.notice || "");
    $("notice").hidden = !state.notice;
    showDetails(state);
    showCount(state, "Files copied");
  }
  if (closing) {
    if (closedText) setPathText($("closed-message"), closedText);
    return show("closed");
  }
  if (!state) return show(localView);
  const phase = state.phase;
  if (phase === "running") {
    setPathText($("progress-destination"), state.destination);
    $("progress-bar").value = state.percent;
    $("progress-percent").textContent = state.percent + " %";
    setPathText($("progress-file"), state.file);
    return show("progress");
  }
  if (phase === "done") {
    $("progress-bar").value = 100;
    $("progress-percent").textContent = "100 %";
    setPathText($("finish-message"), state.message);
    return show("finish");
  }
  if (phase === "held") {
    setPathText($("held-message"), state.message);
    showHolders($("held-list"), state.holders);
    return show("held");
  }
  if (state.run !== dismissedRun && (phase === "error" || phase === "cancelled")) {
    setPathText($(phase + "-message"), state.message);
    if (phase === "error") showDetail($("error-detail"), state.detail);
    return show(phase);
  }
  show(localView);
}

// The backend has gone for good: say so, and offer nothing that cannot work.
function stop() {
  stopped = true;
  $("controls").disabled = true;
  if ($("picker").open) $("picker").close();
  $("stopped").hidden = false;
  $("stopped").focus();
}

function follow() {
  return followState({ closing: () => closing, accept, stop, opened: (s) => { stream = s; } });
}

async function startInstall() {
  if ($("install").disabled) return;
  $("install").disabled = true;
  try {
    const answer = await surveyNow();
    if (!answer) return;
    if (answer.problem) {
      $("destination-error").hidden = false;
      $("destination").focus();
      return;
    }
    let replaceNewer = false;
    if (answer.confirm) {
      replaceNewer = await ask("Replace a newer version?", answer.confirm + " " +
                               "Files you added to that folder are kept.",
                               "Replace it", "Keep the newer version");
      if (!replaceNewer) return;
    }
    lastInstall = { destination: answer.destination, replaceNewer,
                    desktopShortcut: $("desktop-shortcut").checked };
    if (await sendInstall(lastInstall, showProblem)) {
      const [title, doing] = DOING_WORDS[answer.earlier?.relation] || ["Installing", "Installing into"];
      $("progress-title").textContent = title;
      $("progress-doing").textContent = doing;
    }
  } catch (e) {
    showProblem("The installer backend does not answer.", null);
  } finally {
    $("install").disabled = Boolean(surveyed?.answer?.problem);
  }
}

// Returns whether the install started; refusals go to say(text, detail).
async function sendInstall(body, say) {
  const res = await api("/api/install", body);
  const data = await res.json();
  if (!res.ok) {
    say(data.error || "The installation could not start.", data.detail || null);
    return false;
  }
  $("cancel").disabled = false;
  accept(data);
  return true;
}

// The same request again, once the user has closed the programs named.
async function retryInstall() {
  const button = $("held-retry");
  if (button.disabled || !lastInstall) return;
  button.disabled = true;
  try {
    await sendInstall(lastInstall, (text, detail) => {
      setPathText($("held-message"), text + (detail ? " Details: " + detail : ""));
    });
  } catch (e) {
    setPathText($("held-message"), "The installer backend does not answer.");
  } finally {
    button.disabled = false;
  }
}

function showProblem(text, detail) {
  setPathText($("destination-problem"), text);
  setPathText($("destination-detail"), detail ? "Details: " + detail : "");
  $("destination-detail").hidden = !detail;
  $("destination-error").hidden = false;
}

// ---- What the chosen folder means: where the files go, what is there, space.

function surveySoon() {
  clearTimeout(surveyTimer);
  surveyTimer = setTimeout(surveyNow, SURVEY_PAUSE);
}

// Asks about the folder in the field unless the newest answer is about it already.
async function surveyNow() {
  clearTimeout(surveyTimer);
  const text = $("destination").value;
  if (surveyed && surveyed.text === text) return surveyed.answer;
  const asked = ++surveys;
  try {
    const res = await api("/api/survey", { destination: text });
    const data = await res.json();
    const answer = res.ok ? data : { problem: data.error || "That folder cannot be used." };
    if (asked !== surveys) return surveyed?.text === $("destination").value ? surveyed.answer : null;
    surveyed = { text, answer };
    showSurvey(answer);
    return answer;
  } catch (e) {
    if (asked === surveys) showProblem("The installer backend does not answer.", null);
    return null;
  }
}

function showSurvey(a) {
  $("destination-where").hidden = !a.destination;
  if (a.destination) setPathText($("destination-target"), a.destination);
  $("destination-earlier").hidden = !a.earlier;
  $("destination-earlier").textContent = a.earlier ? a.earlier.text : "";
  $("destination-space").hidden = !a.neededText;
  $("space-needed").textContent = a.neededText || "";
  $("space-free").textContent = a.freeText || "";
  $("space-free-row").hidden = !a.freeText;
  if (a.problem) showProblem(a.problem, a.detail);
  else $("destination-error").hidden = true;
  $("install").disabled = Boolean(a.problem);
  $("install").textContent = START_WORDS[a.earlier?.relation] || "Install";
}

// ---- A question with two answers, in a modal dialog; resolves true for yes.

function ask(title, text, yes, no) {
  const d = $("confirm");
  $("confirm-title").textContent = title;
  setPathText($("confirm-text"), text);
  $("confirm-yes").textContent = yes;
  $("confirm-no").textContent = no;
  return new Promise((resolve) => {
    d.onclose = () => resolve(d.returnValue === "yes");
    d.returnValue = "";
    d.showModal();
    // The safe answer has the focus, so Enter does no harm.
    $("confirm-no").focus();
  });
}

async function cancelInstall() {
  if ($("confirm").open) return;
  const sure = await ask("Exit Setup?",
                         "Setup will stop and remove the files it has copied so far. " +
                         "Nothing on your computer will be changed" +
                         (earlier ? ": " + earlierStays() : ".") , "Yes", "No");
  if (!sure || !state || state.phase !== "running") return;
  $("cancel").disabled = true;
  api("/api/cancel", {});
}

function earlierName() {
  return [info.product, earlier.version].filter(Boolean).join(" ");
}

function earlierStays() {
  return earlierName() + " stays installed in " + earlier.where + ".";
}

// What is true once Setup ends before Finished: nothing installed, or the
// earlier install just as it was.
function leftText() {
  return (earlier ? "Setup changed nothing: " + earlierName() + " is still installed in " +
                    earlier.where + "." : info.product + " was not installed.") +
      " You can close this window now.";
}

function finish(button, choices = {}) {
  return endRun(button, choices, () => { closing = true; render(); }, () => stream);
}

function leaveOutcome() {
  dismissedRun = state.run;
  localView = "destination";
  render();
}

async function leaveSetup(button) {
  if ($("confirm").open) return;
  const text = "Setup is not finished. If you leave now, " + (earlier ? earlierStays()
      : info.product + " will not be installed.") + " You can run Setup again later.";
  if (!(await ask("Exit Setup?", text, "Yes", "No"))) return;
  closedText = leftText();
  finish(button);
}

function closeOutcome(button) {
  closedText = leftText();
  finish(button);
}

function goTo(view) {
  localView = view;
  render();
}

function bind() {
  $("welcome-next").onclick = () => goTo(info.licence ? "licence" : "destination");
  $("licence-back").onclick = () => goTo("welcome");
  $("licence-accept").onchange = () => { $("licence-next").disabled = !$("licence-accept").checked; };
  $("licence-next").onclick = () => goTo("destination");
  $("destination-back").onclick = () => goTo(info.licence ? "licence" : "welcome");
  for (const id of ["welcome-cancel", "licence-cancel", "destination-cancel"]) {
    $(id).onclick = () => leaveSetup($(id));
  }
  $("install").onclick = startInstall;
  $("destination").oninput = () => { surveyed = null; surveySoon(); };
  $("browse").onclick = openPicker;
  $("cancel").onclick = cancelInstall;
  $("confirm-yes").onclick = () => $("confirm").close("yes");
  $("confirm-no").onclick = () => $("confirm").close("no");
  $("cancelled-back").onclick = leaveOutcome;
  $("cancelled-close").onclick = () => closeOutcome($("cancelled-close"));
  $("error-back").onclick = leaveOutcome;
  $("held-retry").onclick = retryInstall;
  $("held-cancel").onclick = () => api("/api/cancel", {});
  $("error-close").onclick = () => closeOutcome($("error-close"));
  $("finish").onclick = () => finish($("finish"), {
    launch: !$("finish-launch-row").hidden && $("finish-launch").checked,
    openFolder: $("finish-open").checked });
  bindPicker();
  bindDetails();
  bindKeys(() => (shown ? $("view-" + shown) : null));
  // A web page cannot put its own question in the way of closing its window;
  // the browser's own "Leave?" is what it can ask.
  window.addEventListener("beforeunload", (e) => {
    if (closing || stopped || !ASKS_TO_LEAVE.has(shown)) return;
    e.preventDefault();
    e.returnValue = "";
  });
}

// ---- The folder picker: a modal dialog over the destination view.

const picker = { data: null, active: -1, asked: 0, target: null };

function pickerError(text) {
  const err = $("picker-error");
  err.hidden = !text;
  setPathText(err, text || "");
}

// Lists one folder (or the starting places when path is null); select names the
// entry to highlight, so that going up keeps your place.
async function pickerLoad(body, select) {
  try {
    const res = await api("/api/folders", body);
    const data = await res.json();
    if (!res.ok) {
      pickerError(data.error || "The folder could not be opened.");
      return false;
    }
    pickerShow(data, select);
    return true;
  } catch (e) {
    pickerError("The installer backend does not answer.");
    return false;
  }
}

function pickerShow(data, select) {
  picker.data = data;
  pickerError(null);
  $("picker-new-form").hidden = true;
  $("picker-path").classList.toggle("path", data.path !== null);
  if (data.path === null) $("picker-path").textContent = "This computer";
  else setPathText($("picker-path"), data.path);
  const list = $("picker-list");
  list.replaceChildren();
  data.folders.forEach((f, i) => {
    const li = document.createElement("li");
    li.id = "picker-folder-" + i;
    li.setAttribute("role", "option");
    li.setAttribute("aria-selected", "false");
    li.textContent = f.name;
    if (data.path === null && f.name !== f.path) {
      const where = document.createElement("span");
      where.className = "muted path";
      setPathText(where, f.path);
      li.append(" ", where);
    }
    // As in a system folder dialog: one click highlights, a double click opens.
    li.onclick = () => pickerMove(i);
    li.ondblclick = () => { pickerMove(i); pickerOpen(); };
    list.append(li);
  });
  // Nothing is highlighted in a folder just opened, so Select takes that folder.
  picker.active = -1;
  pickerMove(data.folders.findIndex((f) => f.path === select));
  $("picker-empty").hidden = data.folders.length > 0;
  if (data.truncated) pickerError("This folder holds too many folders to show them all.");
  $("picker-up").disabled = data.path === null;
  $("picker-new").disabled = data.path === null;
}

// What Select takes: the highlighted folder, else the open one.
function pickerChoice() {
  const f = picker.data?.folders[picker.active];
  return f ? f.path : picker.data?.path ?? null;
}

// Shows where the files would go for the folder Select would take.
function pickerTarget() {
  const choice = pickerChoice();
  const asked = ++picker.asked;
  const el = $("picker-target");
  $("picker-select").disabled = choice === null;
  if (choice === null) {
    el.classList.remove("path");
    el.textContent = "(open or highlight a folder first)";
    picker.target = Promise.resolve(null);
    return;
  }
  picker.target = api("/api/survey", { destination: choice, whereOnly: true })
    .then((res) => res.json())
    .then((a) => {
      if (asked === picker.asked) {
        el.classList.add("path");
        setPathText(el, a.destination || choice);
      }
      return a.destination || choice;
    })
    .catch(() => choice);
}

function pickerMove(i) {
  const list = $("picker-list");
  const old = $("picker-folder-" + picker.active);
  if (old) old.setAttribute("aria-selected", "false");
  picker.active = i;
  const now = $("picker-folder-" + i);
  pickerTarget();
  if (!now) return list.removeAttribute("aria-activedescendant");
  now.setAttribute("aria-selected", "true");
  list.setAttribute("aria-activedescendant", now.id);
  now.scrollIntoView({ block: "nearest" });
}

function pickerOpen() {
  const f = picker.data.folders[picker.active];
  if (f) pickerLoad({ path: f.path });
}

function pickerUp() {
  const here = picker.data.path;
  if (here !== null) pickerLoad({ path: picker.data.parent }, here);
}

// Type a letter to jump to the next folder starting with it.
function pickerJump(letter) {
  const folders = picker.data.folders;
  for (let step = 1; step <= folders.length; step++) {
    const i = (picker.active + step) % folders.length;
    if (folders[i].name.toLocaleLowerCase().startsWith(letter)) return pickerMove(i);
  }
}

function pickerKey(e) {
  const last = picker.data.folders.length - 1;
  const to = (i) => pickerMove(Math.max(0, Math.min(last, i)));
  if (!picker.data) return;
  if (e.key === "ArrowUp" && e.altKey) pickerUp();
  else if (e.key === "ArrowDown") to(picker.active + 1);
  else if (e.key === "ArrowUp") to(picker.active < 0 ? last : picker.active - 1);
  else if (e.key === "PageDown") to(picker.active + 10);
  else if (e.key === "PageUp") to(picker.active - 10);
  else if (e.key === "Home") to(0);
  else if (e.key === "End") to(last);
  else if (e.key === "Enter" || e.key === "ArrowRight") pickerOpen();
  else if (e.key === "Backspace" || e.key === "ArrowLeft") pickerUp();
  else if (e.key.length === 1 && !e.ctrlKey && !e.metaKey && e.key !== " ") {
    pickerJump(e.key.toLocaleLowerCase());
  } else return;
  e.preventDefault();
}

async function openPicker() {
  $("picker").showModal();
  const typed = $("destination").value.trim();
  // Open where the files would go, or at the nearest folder on the way there
  // that exists: the survey's answer is the typed text as the install reads
  // it ("~" and ".." resolved), which the picker would refuse as typed.
  const answer = typed ? await surveyNow() : null;
  const starts = [answer?.destination, typed].filter(Boolean);
  let opened = false;
  for (const path of starts) {
    if ((opened = await pickerLoad({ path, nearest: true }))) break;
  }
  if (!opened) await pickerLoad({ path: null });
  $("picker-list").focus();
}

async function createFolder(e) {
  e.preventDefault();
  const name = $("picker-new-name").value;
  try {
    const res = await api("/api/folders/new", { parent: picker.data.path, name });
    const data = await res.json();
    if (!res.ok) {
      pickerError(data.error || "The folder could not be created.");
      $("picker-new-name").focus();
      return;
    }
    pickerShow(data);
    $("picker-list").focus();
  } catch (err) {
    pickerError("The installer backend does not answer.");
  }
}

function bindPicker() {
  $("picker-list").onkeydown = pickerKey;
  $("picker-up").onclick = pickerUp;
  $("picker-new").onclick = () => {
    pickerError(null);
    $("picker-new-form").hidden = false;
    $("picker-new-name").value = "";
    $("picker-new-name").focus();
  };
  $("picker-new-form").onsubmit = createFolder;
  // Escape in the name field leaves the name, not the whole dialog.
  $("picker-new-name").onkeydown = (e) => {
    if (e.key !== "Escape") return;
    e.preventDefault();
    $("picker-new-form").hidden = true;
    $("picker-new").focus();
  };
  $("picker-cancel").onclick = () => $("picker").close();
  $("picker-select").onclick = async () => {
    const target = await picker.target;
    if (target === null) return;
    $("destination").value = target;
    $("picker").close();
    surveyed = null;
    surveyNow();
  };
}

async function init() {
  bind();
  try {
    info = await (await api("/api/info")).json();
    for (const el of document.querySelectorAll("[data-product]")) el.textContent = info.product;
    for (const el of document.querySelectorAll("[data-version]")) el.textContent = info.version;
    for (const el of document.querySelectorAll("[data-publisher]")) el.textContent = info.publisher || "";
    // No licence file, no licence step.
    $("steps").querySelector("[data-step=licence]").hidden = !info.licence;
    if (info.licence) loadLicence();
    $("finish-launch-row").hidden = !info.canLaunch;
    document.title = info.product + " Setup";
    $("destination").value = info.defaultDestination;
    $("destination-note").textContent = info.destinationNote || "";
    $("destination-note").hidden = !info.destinationNote;
    // A damaged payload can never be installed: Welcome says so and goes no further.
    const payload = info.payload || {};
    $("welcome-payload").textContent = payload.message || "";
    $("welcome-payload").hidden = !payload.message;
    $("welcome-payload").className = payload.state === "damaged" ? "error wrap" : "hint wrap";
    $("welcome-payload").setAttribute("role", payload.state === "damaged" ? "alert" : "note");
    $("welcome-next").disabled = payload.state === "damaged";
    $("welcome-choose").hidden = payload.state === "damaged";
    state = info.state;
    if (info.installedVersion !== null && info.installedVersion !== undefined) {
      lookAtEarlier(info.defaultDestination, info.installedVersion);
    }
  } catch (e) {
    $("closed-message").textContent = "The installer backend does not answer.";
    closing = true;
  }
  render();
  follow();
}

// The install already here, as the survey sees it: Welcome says what Setup will do.
async function lookAtEarlier(where, version) {
  earlier = { version, relation: null, where };
  showEarlier();
  try {
    const res = await api("/api/survey", { destination: where, whereOnly: true });
    const found = res.ok ? (await res.json()).earlier : null;
    if (found) earlier = { version: found.version, relation: found.relation, where };
  } catch (e) {
    // The version on record is all there is to say.
  }
  showEarlier();
}

function showEarlier() {
  const name = info.product, ours = info.version, { version, relation, where } = earlier;
  const text = {
    update: name + " " + version + " is installed in " + where + ". Setup will update it " +
            "to " + ours + "; files you added there are kept.",
    same: name + " " + version + " is installed in " + where + ". Setup can repair it: " +
          "its files are put back as they were installed, and files you added there " +
          "are kept.",
    older: "A newer version, " + name + " " + version + ", is installed in " + where +
           ". Setup can put the older version " + ours + " in its place, once you " +
           "confirm it, or install into another folder.",
  }[relation] || (name + " " + (version ? version + " " : "") + "is installed in " +
                  where + ".");
  setPathText($("welcome-earlier"), text);
  $("welcome-earlier").hidden = false;
  $("welcome-choose").textContent = "Choose Next to continue, or Cancel to leave Setup " +
      "without changing anything.";
}

async function loadLicence() {
  try {
    const res = await api("/api/licence");
    const data = await res.json();
    $("licence-text").textContent = res.ok ? data.text : (data.error || "");
  } catch (e) {
    $("licence-text").textContent = "The licence text could not be loaded.";
  }
}

init();
