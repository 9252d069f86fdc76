// The board page: live picture (WebRTC where the browser and the server
// can, else the MJPEG preview) with zoom and the pixel under the pointer,
// state, controls, statistics, histogram, plots, frame description and
// recording on the server.
"use strict";

const boardId = location.pathname.split("/").filter(Boolean)[1];
const base = "/api/boards/" + boardId;
const preview = document.getElementById("preview");
const live = document.getElementById("live");
const rate = document.getElementById("rate");
// ?transport=mjpeg keeps to the MJPEG preview.
const wantedTransport = new URLSearchParams(location.search).get("transport");
const meter = new LatencyMeter(document.getElementById("latency"));
let transport = "mjpeg";
let session = null; // the WebRTC session: its peer connection and URL
let boardState = null; // as last read

function showTransport(name) {
  transport = name;
  document.getElementById("transport").textContent = name === "webrtc" ? "WebRTC (H.264)" : "MJPEG";
  live.hidden = name !== "webrtc";
  preview.hidden = name === "webrtc";
  meter.reset();
}

// Ends the WebRTC session on the server too (also when the page goes).
function endWebrtc() {
  if (!session) return;
  const { pc, url } = session;
  session = null;
  pc.close();
  if (url) {
    const headers = corvidaToken ? { Authorization: "Bearer " + corvidaToken } : {};
    fetch(url, { method: "DELETE", headers, keepalive: true }).catch(() => {});
  }
}

// WHEP: the offer POSTed, the answer (with the server's candidates) back.
async function startWebrtc(whep) {
  const pc = new RTCPeerConnection();
  session = { pc, url: null };
  const receiver = pc.addTransceiver("video", { direction: "recvonly" }).receiver;
  // As little buffering as the browser allows: this is a live view.
  if ("jitterBufferTarget" in receiver) receiver.jitterBufferTarget = 0;
  if ("playoutDelayHint" in receiver) receiver.playoutDelayHint = 0;
  pc.addEventListener("track", (e) => {
    live.srcObject = e.streams[0] || new MediaStream([e.track]);
  });
  await pc.setLocalDescription(await pc.createOffer());
  // The offer goes with the candidates gathered within a moment (the
  // server also learns the browser's address from its first packets).
  await new Promise((resolve) => {
    if (pc.iceGatheringState === "complete") return resolve();
    pc.addEventListener("icegatheringstatechange", () => {
      if (pc.iceGatheringState === "complete") resolve();
    });
    setTimeout(resolve, 1000);
  });
  const headers = { "Content-Type": "application/sdp" };
  if (corvidaToken) headers["Authorization"] = "Bearer " + corvidaToken;
  const response = await fetch(whep, { method: "POST", headers, body: pc.localDescription.sdp });
  const text = await response.text();
  if (response.status !== 201) {
    let message = text;
    try {
      message = JSON.parse(text).error;
    } catch (e) {
      // not JSON: the text as it is
    }
    throw new Error("WebRTC: " + message);
  }
  session.url = new URL(response.headers.get("Location"), location.href).href;
  await pc.setRemoteDescription({ type: "answer", sdp: text });
  // Connected within a few seconds, or the MJPEG preview instead.
  await new Promise((resolve, reject) => {
    const check = () => {
      if (pc.connectionState === "connected") resolve();
      else if (pc.connectionState === "failed" || pc.connectionState === "closed") reject(new Error("WebRTC: no connection"));
    };
    pc.addEventListener("connectionstatechange", check);
    setTimeout(() => reject(new Error("WebRTC: no connection in 10 s")), 10000);
    check();
  });
  pc.addEventListener("connectionstatechange", () => {
    if (pc.connectionState === "failed" && session && session.pc === pc) {
      endWebrtc();
      showTransport("mjpeg");
      startPreview();
    }
  });
}

// Each frame the browser shows: its latency read from the picture.
function watchVideoFrames() {
  if (!("requestVideoFrameCallback" in HTMLVideoElement.prototype)) return false;
  const onFrame = (now, metadata) => {
    if (transport === "webrtc") {
      meter.measure(live, metadata.width, metadata.height, performance.timeOrigin + metadata.expectedDisplayTime);
    }
    live.requestVideoFrameCallback(onFrame);
  };
  live.requestVideoFrameCallback(onFrame);
  return true;
}

function watchPreviewFrames() {
  const onFrame = () => {
    if (transport === "mjpeg" && preview.naturalWidth) {
      meter.measure(preview, preview.naturalWidth, preview.naturalHeight, performance.timeOrigin + performance.now());
    }
    requestAnimationFrame(onFrame);
  };
  requestAnimationFrame(onFrame);
}

// Zoom (wheel, + and -) about the pointer and pan (drag, arrow keys) of
// the picture; 0 or a double click resets.
const zoomState = { scale: 1, x: 0, y: 0 };

function setUpZoom() {
  const view = document.getElementById("view");
  let scale = 1, x = 0, y = 0, drag = null;
  const apply = () => {
    const w = view.clientWidth, h = view.clientHeight;
    x = Math.min(0, Math.max(w - w * scale, x));
    y = Math.min(0, Math.max(h - h * scale, y));
    for (const e of [preview, live]) e.style.transform = "translate(" + x + "px," + y + "px) scale(" + scale + ")";
    Object.assign(zoomState, { scale, x, y });
    document.getElementById("zoom").textContent = scale.toFixed(scale < 10 ? 1 : 0).replace(/\.0$/, "") + "×";
  };
  const zoom = (factor, px, py) => {
    const next = Math.min(16, Math.max(1, scale * factor));
    x = px - ((px - x) * next) / scale;
    y = py - ((py - y) * next) / scale;
    scale = next;
    apply();
  };
  view.addEventListener("wheel", (e) => {
    e.preventDefault();
    const r = view.getBoundingClientRect();
    zoom(e.deltaY < 0 ? 1.25 : 0.8, e.clientX - r.left, e.clientY - r.top);
  }, { passive: false });
  view.addEventListener("pointerdown", (e) => {
    drag = { px: e.clientX, py: e.clientY, x, y };
    view.setPointerCapture(e.pointerId);
  });
  view.addEventListener("pointermove", (e) => {
    if (!drag) return;
    x = drag.x + e.clientX - drag.px;
    y = drag.y + e.clientY - drag.py;
    apply();
  });
  view.addEventListener("pointerup", () => { drag = null; });
  view.addEventListener("dblclick", () => { scale = 1; x = 0; y = 0; apply(); });
  view.addEventListener("keydown", (e) => {
    const c = [view.clientWidth / 2, view.clientHeight / 2];
    const step = 40;
    const keys = {
      "+": () => zoom(1.25, ...c), "=": () => zoom(1.25, ...c), "-": () => zoom(0.8, ...c),
      "0": () => { scale = 1; x = 0; y = 0; apply(); },
      ArrowLeft: () => { x += step; apply(); }, ArrowRight: () => { x -= step; apply(); },
      ArrowUp: () => { y += step; apply(); }, ArrowDown: () => { y -= step; apply(); },
    };
    if (keys[e.key]) {
      e.preventDefault();
      keys[e.key]();
    }
  });
}

async function startPicture(board) {
  if (wantedTransport !== "mjpeg" && board && board.whep && window.RTCPeerConnection) {
    try {
      await startWebrtc(board.whep);
      showTransport("webrtc");
      return;
    } catch (e) {
      endWebrtc();
      console.info(e.message + "; showing the MJPEG preview");
    }
  }
  showTransport("mjpeg");
  startPreview();
}

function showError(e) {
  document.getElementById("message").textContent = e ? e.message : "";
}

function startPreview() {
  // A new stream at the chosen rate; the server skips pictures a slow
  // connection cannot take.
  preview.src = withToken(base + "/preview?fps=" + rate.value + "&t=" + Date.now());
}

function showControls(controls) {
  const box = document.getElementById("controls");
  box.replaceChildren();
  for (const c of controls) {
    const value = c.value === null ? c.default : c.value;
    const slider = element("input", {
      type: "range", min: c.min, max: c.max, step: Math.max(1, c.step), value: value,
      "data-control": c.name, "aria-label": c.name + ", " + c.min + " to " + c.max,
    });
    const shown = element("output", { "aria-live": "polite" }, String(value));
    const applied = element("span", { class: "applied" }, c.value === null ? "(not set)" : "");
    slider.addEventListener("input", () => { shown.textContent = slider.value; });
    // One request at a time per control: a slider moved on while one is
    // on its way sends its latest value when that one is answered.
    let sending = false;
    const send = async () => {
      if (sending) return;
      sending = true;
      try {
        for (;;) {
          const wanted = Number(slider.value);
          const answer = await api(base + "/controls/" + encodeURIComponent(c.name), "PUT", { value: wanted });
          if (Number(slider.value) !== wanted) continue;
          slider.value = answer.value;
          shown.textContent = String(answer.value);
          applied.textContent = "applied " + answer.value;
          showError(null);
          break;
        }
      } catch (e) {
        showError(e);
      } finally {
        sending = false;
      }
    };
    slider.addEventListener("change", send);
    box.append(element("div", { class: "control" },
      element("label", {}, c.name + " (" + c.min + " to " + c.max + ") ", slider), " ", shown, " ", applied));
  }
}

const statNames = [
  ["frames_per_second", "frames per second", (v) => v.toFixed(1)],
  ["frames_delivered", "frames delivered"],
  ["frames_dropped", "frames dropped"],
  ["dropped_queue_full", "dropped, queue full"],
  ["dropped_sequence_gap", "dropped, sequence gap"],
  ["dropped_wrong_length", "dropped, wrong length"],
  ["dropped_no_start", "dropped, no start of image"],
  ["dropped_cut", "dropped, cut"],
  ["transfers_timed_out", "transfers timed out"],
  ["transfers_failed", "transfers failed"],
  ["bytes_per_second", "MB per second", (v) => (v / 1e6).toFixed(2)],
  ["preview_viewers", "preview viewers"],
  ["preview_frames_skipped", "preview pictures skipped"],
  ["stream_outputs", "RTSP streams"],
];

function showStats(stats) {
  const body = document.querySelector("#stats tbody");
  body.replaceChildren(...statNames.map(([key, label, format]) =>
    element("tr", { "data-stat": key }, element("td", {}, label),
            element("td", {}, format ? format(stats[key]) : String(stats[key])))));
}

// The picture's pixel under a point of the page (client coordinates), or
// null: the shown element is scaled to fit (object-fit: contain) and then
// zoomed and panned.
function pictureAt(clientX, clientY) {
  const shown = transport === "webrtc" ? live : preview;
  const width = transport === "webrtc" ? live.videoWidth : preview.naturalWidth;
  const height = transport === "webrtc" ? live.videoHeight : preview.naturalHeight;
  if (!width || !height) return null;
  const r = document.getElementById("view").getBoundingClientRect();
  const lx = (clientX - r.left - zoomState.x) / zoomState.scale;
  const ly = (clientY - r.top - zoomState.y) / zoomState.scale;
  const k = Math.min(shown.offsetWidth / width, shown.offsetHeight / height);
  const px = Math.floor((lx - (shown.offsetWidth - width * k) / 2) / k);
  const py = Math.floor((ly - (shown.offsetHeight - height * k) / 2) / k);
  return px >= 0 && py >= 0 && px < width && py < height ? { x: px, y: py } : null;
}

// The value at full depth as the server reads it from the latest frame;
// one request at a time, the latest position asked for next.
function setUpPixelReadout() {
  const view = document.getElementById("view");
  const output = document.getElementById("pixel");
  let wanted = null, busy = false;
  const ask = async () => {
    if (busy || !wanted) return;
    const at = wanted;
    wanted = null;
    busy = true;
    try {
      const p = await api(base + "/pixel?x=" + at.x + "&y=" + at.y);
      const values = p.channels.map((c) => (c.name ? c.name + " " : "") + c.value).join(", ");
      output.textContent = "x " + p.x + ", y " + p.y + (p.image ? " (second image)" : "") + ": " + values +
        " (" + p.bits + " bits)";
    } catch (e) {
      output.textContent = e.message;
    } finally {
      busy = false;
      ask();
    }
  };
  view.addEventListener("pointermove", (e) => {
    const at = pictureAt(e.clientX, e.clientY);
    if (!at) return;
    wanted = at;
    ask();
  });
}

function showHistogram(h) {
  drawHistogram(document.getElementById("histogram"), h);
}

async function refreshFrame() {
  try {
    const f = await api(base + "/frame");
    const host = f.host_time_ns ? new Date(f.host_time_ns / 1e6).toISOString().replace("T", " ").replace("Z", " UTC")
      : "unknown";
    document.getElementById("frame-info").textContent = "number " + f.number +
      (f.counter === null ? "" : ", counter " + f.counter) + ", board time " + f.board_time + ", host time " + host;
  } catch (e) {
    // No frame yet: nothing to show.
  }
}

async function refreshHistory() {
  try {
    drawHistory(await api(base + "/history"));
  } catch (e) {
    // The server went away: the plots keep what they showed.
  }
}

// Recording on the server: the button starts and ends it; the file is
// offered once it is closed.
const recordButton = document.getElementById("record");

function showRecording(r) {
  const active = r.active;
  recordButton.textContent = active ? "Stop recording" : "Record";
  recordButton.setAttribute("aria-pressed", String(active));
  const mb = (r.bytes_written / 1e6).toFixed(1);
  document.getElementById("record-state").textContent = !r.file ? "" :
    (active ? "Recording " : "Recorded ") + r.frames_written + " frames, " + mb + " MB" +
    (r.frames_dropped ? ", " + r.frames_dropped + " dropped" : "") + (r.error ? ": " + r.error : "") +
    (r.ended ? " (ended: " + r.ended + ")" : "");
  const link = document.getElementById("record-file");
  link.hidden = !r.url;
  if (r.url) {
    link.href = withToken(r.url);
    link.textContent = r.file;
  }
}

async function toggleRecording() {
  recordButton.disabled = true;
  try {
    const recording = recordButton.getAttribute("aria-pressed") === "true";
    showRecording(await api(base + "/record", recording ? "DELETE" : "POST"));
    showError(null);
  } catch (e) {
    showError(e);
  } finally {
    recordButton.disabled = false;
  }
}

async function refreshRecording() {
  try {
    showRecording(await api(base + "/record"));
  } catch (e) {
    // Shown by the next answer.
  }
}

async function refreshBoard() {
  try {
    const b = await api(base);
    document.getElementById("title").textContent = "Board " + b.id + ": " + b.name +
      (b.serial ? " (" + b.serial + ")" : "");
    const state = document.getElementById("state");
    state.textContent = b.state;
    state.className = "state state-" + b.state;
    document.getElementById("reason").textContent = b.reason || "";
    document.getElementById("rtsp").textContent = b.rtsp;
    // Not streaming: the last picture stays, marked; streaming again: the
    // MJPEG preview starts again (a WebRTC session carries on by itself).
    const overlay = document.getElementById("overlay");
    overlay.hidden = b.state === "streaming";
    overlay.textContent = b.state === "unplugged" ? "Unplugged: the last picture is shown"
      : b.state === "streaming" ? "" : b.state + ": the last picture is shown";
    if (b.state === "streaming" && boardState !== null && boardState !== "streaming" && transport === "mjpeg") {
      startPreview();
    }
    boardState = b.state;
    showStats(b.stats);
    return b;
  } catch (e) {
    showError(e);
    return null;
  }
}

// The library's exposure loop: a toggle, its target and where it is.
const autoExposure = document.getElementById("auto-exposure");
const exposureTarget = document.getElementById("exposure-target");

function showExposure(e) {
  autoExposure.checked = e.mode !== "off";
  if (document.activeElement !== exposureTarget) exposureTarget.value = e.target.toFixed(2);
  const limits = e.limits.length ? " (" + e.limits.join(", ") + ")" : "";
  document.getElementById("exposure-state").textContent = e.mode === "off" ? "" :
    (e.converged ? "converged" : "adjusting") + ": exposure " + e.exposure + ", gain " + e.gain +
    ", level " + e.level.toFixed(3) + limits;
}

async function setExposure() {
  try {
    showExposure(await api(base + "/exposure", "PUT", {
      mode: autoExposure.checked ? "continuous" : "off",
      target: Number(exposureTarget.value),
    }));
    showError(null);
  } catch (e) {
    showError(e);
    autoExposure.checked = false;
  }
}

async function refreshExposure() {
  try {
    showExposure(await api(base + "/exposure"));
  } catch (e) {
    // The board is not open: nothing to show.
  }
}

async function refreshHistogram() {
  try {
    showHistogram(await api(base + "/histogram"));
  } catch (e) {
    // No frame yet: nothing to draw.
  }
}

async function main() {
  const b = await refreshBoard();
  if (b) showControls(b.controls);
  document.getElementById("still").href = withToken(base + "/still");
  if (b && b.colour) {
    const colour = document.getElementById("still-colour");
    colour.href = withToken(base + "/still?format=colour");
    colour.hidden = false;
  }
  rate.addEventListener("change", startPreview);
  // A preview that ends is asked for again while the board streams; an
  // unplugged board's last picture stays until it streams again.
  preview.addEventListener("error", () => {
    if (transport === "mjpeg" && boardState === "streaming") setTimeout(startPreview, 1000);
  });
  setUpZoom();
  setUpPixelReadout();
  if (b && !b.record) {
    recordButton.disabled = true;
    recordButton.title = "the server records only when started with --record-dir";
  }
  recordButton.addEventListener("click", toggleRecording);
  for (const what of ["start", "stop"]) {
    document.getElementById(what).addEventListener("click", async () => {
      try {
        await api(base + "/" + what, "POST");
        refreshBoard();
        if (what === "start" && transport === "mjpeg") startPreview();
      } catch (e) {
        showError(e);
      }
    });
  }
  watchVideoFrames();
  watchPreviewFrames();
  window.addEventListener("pagehide", endWebrtc);
  setInterval(() => meter.show(), 500);
  // After the page's load: the preview is a stream that never ends loading.
  if (document.readyState === "complete") startPicture(b);
  else window.addEventListener("load", () => startPicture(b));
  autoExposure.addEventListener("change", setExposure);
  exposureTarget.addEventListener("change", () => { if (autoExposure.checked) setExposure(); });
  setInterval(refreshBoard, 1000);
  setInterval(refreshExposure, 1000);
  setInterval(refreshHistogram, 1000);
  setInterval(refreshFrame, 1000);
  setInterval(refreshHistory, 1000);
  setInterval(refreshRecording, 1000);
  refreshHistogram();
  refreshFrame();
  refreshHistory();
  refreshRecording();
}

main();
