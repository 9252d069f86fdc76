// Drawings of the board page: the histogram (one curve per colour channel)
// and the plots of the last minutes, on canvases with axes.
"use strict";

const channelColours = { R: "#c22", G: "#2a2", B: "#23c" };
const lossColours = ["#c22", "#e80", "#a3a", "#2a2", "#23c", "#888", "#000"];

// Axes of a plot area; returns the area inside them.
function plotAxes(g, canvas, top, labels) {
  const area = { left: 44, top: 4, right: canvas.width - 8, bottom: canvas.height - 18 };
  g.clearRect(0, 0, canvas.width, canvas.height);
  g.strokeStyle = "#444";
  g.beginPath();
  g.moveTo(area.left, area.top);
  g.lineTo(area.left, area.bottom);
  g.lineTo(area.right, area.bottom);
  g.stroke();
  g.fillStyle = "#222";
  g.font = "11px sans-serif";
  g.textAlign = "right";
  g.textBaseline = "top";
  g.fillText(top, area.left - 4, area.top);
  g.textBaseline = "bottom";
  g.fillText("0", area.left - 4, area.bottom);
  g.textBaseline = "top";
  for (const [text, at, align] of labels) {
    g.textAlign = align;
    g.fillText(text, area.left + at * (area.right - area.left), area.bottom + 2);
  }
  return area;
}

function curve(g, area, values, top, colour) {
  if (values.length === 0) return;
  const w = area.right - area.left, h = area.bottom - area.top;
  g.strokeStyle = colour;
  g.beginPath();
  values.forEach((v, i) => {
    const x = area.left + (values.length === 1 ? w : (i / (values.length - 1)) * w);
    const y = area.bottom - (Math.min(v, top) / top) * h;
    if (i === 0) g.moveTo(x, y);
    else g.lineTo(x, y);
  });
  g.stroke();
}

// A round top of a plot's scale at or above the largest value.
function niceTop(largest) {
  if (!(largest > 0)) return 1;
  const step = Math.pow(10, Math.floor(Math.log10(largest)));
  for (const m of [1, 2, 5, 10]) if (m * step >= largest) return m * step;
  return 10 * step;
}

// Bars over the sample range (grey), or one curve per channel (colour),
// with axes: sample values below (0 to full scale at the board's depth),
// the count of the fullest bin at the left.
function drawHistogram(canvas, h) {
  const g = canvas.getContext("2d");
  const channels = h.channels && h.channels.length ? h.channels : null;
  const top = Math.max(1, ...(channels ? channels.flatMap((c) => c.bins) : h.bins));
  const full = Math.pow(2, h.bits_per_pixel || 8) - 1;
  const area = plotAxes(g, canvas, String(top),
    [["0", 0, "left"], [String(Math.round(full / 2)), 0.5, "center"], [String(full), 1, "right"]]);
  if (channels) {
    for (const c of channels) curve(g, area, c.bins, top, channelColours[c.name] || "#357");
    return;
  }
  const w = (area.right - area.left) / h.bins.length, height = area.bottom - area.top;
  g.fillStyle = "#357";
  h.bins.forEach((n, i) => {
    const bar = (n / top) * height;
    g.fillRect(area.left + i * w, area.bottom - bar, Math.max(1, w), bar);
  });
}

// The last minutes of the board's history: frame rate, MB/s and the losses
// by cause, one point a second, the newest at the right.
function drawHistory(history) {
  const samples = history.samples;
  const span = samples.length > 1 ? (samples[samples.length - 1].time_ms - samples[0].time_ms) / 1000 : 0;
  const labels = [["-" + Math.round(span) + " s", 0, "left"], ["now", 1, "right"]];
  const draw = (id, series, colours) => {
    const canvas = document.getElementById(id);
    const top = niceTop(Math.max(0, ...series.flat()));
    const g = canvas.getContext("2d");
    const area = plotAxes(g, canvas, String(top), labels);
    series.forEach((values, i) => curve(g, area, values, top, colours[i]));
    canvas.dataset.samples = String(samples.length);
  };
  draw("plot-rate", [samples.map((s) => s.frames_per_second)], ["#357"]);
  draw("plot-bytes", [samples.map((s) => s.megabytes_per_second)], ["#357"]);
  draw("plot-losses", history.causes.map((_, k) => samples.map((s) => s.losses[k])), lossColours);
  const legend = document.getElementById("loss-legend");
  if (!legend.childElementCount) {
    history.causes.forEach((name, k) => {
      const total = element("span", { style: "color:" + lossColours[k % lossColours.length] },
        "\u25A0 " + name.replace(/_/g, " "));
      legend.append(total, " ");
    });
  }
}
