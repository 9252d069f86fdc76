// The board page: live picture (WebRTC where the browser and the server
// can, else the MJPEG preview), state, controls, statistics, histogram.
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

function showHistogram(h) {
  const canvas = document.getElementById("histogram");
  const g = canvas.getContext("2d");
  g.clearRect(0, 0, canvas.width, canvas.height);
  const top = Math.max(1, ...h.bins);
  const w = canvas.width / h.bins.length;
  g.fillStyle = "#357";
  h.bins.forEach((n, i) => {
    const height = (n / top) * canvas.height;
    g.fillRect(i * w, canvas.height - height, Math.max(1, w), height);
  });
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
  preview.addEventListener("error", () => {
    if (transport === "mjpeg") setTimeout(startPreview, 1000);
  });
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
  refreshHistogram();
}

main();
