/*
 * Holds the live map page as one raw string literal and hands it out through mapPage(). In its
 * script, poll() drives everything: it fetches /fleet, calls loadRoutes() when there are no routes
 * yet or the run's order number and start time have changed, then redraws the panel and the
 * markers. The next poll is timed after the current one has finished or failed, so polls do not
 * overlap. drawTrucks() needs the projection that drawRoutes() leaves in `view` and returns early
 * without it. Message rates are the change against `lastCounts`: 130 after 100, 2 s apart, shows
 * 15.0.
 */
#include "core/service/shell/map_page.h"

namespace uvivi {
namespace {

// The page's script expects from /fleet: trucks[] (id, route, phase,
// latitude, longitude, speed, vin, waybill, driver, driver_status, leg,
// records_published), run, trucks_on_road, messages_published (by topic),
// broker_connected, speed_multiplier; from /routes: route1/route2 with
// name and points [[longitude, latitude], ...].
constexpr std::string_view kPage = R"page(<!DOCTYPE html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>车队实时地图 · DevUviviService</title>
<style>
  :root {
    --bg: #f4f6f8; --panel: #ffffff; --ink: #1f2933; --muted: #616e7c; --line: #d9e2ec;
    --route1: #2563eb; --route2: #ea580c; --ok: #15803d; --bad: #b91c1c;
  }
  * { box-sizing: border-box; }
  html, body { margin: 0; height: 100%; background: var(--bg); color: var(--ink);
    font: 14px/1.45 system-ui, -apple-system, "Segoe UI", "Noto Sans CJK SC", "Microsoft YaHei",
    "WenQuanYi Micro Hei", sans-serif; }
  body { display: flex; }
  #map { flex: 1; position: relative; min-width: 0; }
  #map svg { position: absolute; inset: 0; width: 100%; height: 100%; }
  .route { fill: none; stroke-width: 3; stroke-linejoin: round; stroke-linecap: round; opacity: .8; }
  .route.route1 { stroke: var(--route1); }
  .route.route2 { stroke: var(--route2); }
  .end { stroke: #fff; stroke-width: 2; }
  .end.route1 { fill: var(--route1); } .end.route2 { fill: var(--route2); }
  .end-label { font-size: 12px; fill: var(--muted); paint-order: stroke; stroke: var(--bg); stroke-width: 4px; }
  .truck { cursor: pointer; transition: transform .9s linear; }
  .truck circle { stroke: #fff; stroke-width: 2; }
  .truck.route1 circle { fill: var(--route1); } .truck.route2 circle { fill: var(--route2); }
  .truck:hover circle, .truck.selected circle { stroke: var(--ink); stroke-width: 3; }
  .truck text { font-size: 10px; font-weight: 600; fill: #fff; text-anchor: middle; dominant-baseline: central;
    pointer-events: none; }
  #scale { position: absolute; left: 16px; bottom: 16px; font-size: 12px; color: var(--muted); }
  #scale div { height: 6px; border: 2px solid var(--muted); border-top: none; margin-bottom: 2px; }
  #empty { position: absolute; inset: 0; display: flex; align-items: center; justify-content: center;
    color: var(--muted); font-size: 16px; pointer-events: none; }
  aside { width: 300px; flex: none; background: var(--panel); border-left: 1px solid var(--line);
    padding: 18px 18px 12px; overflow-y: auto; }
  h1 { font-size: 17px; margin: 0 0 2px; }
  .sub { color: var(--muted); font-size: 12px; margin-bottom: 14px; }
  h2 { font-size: 12px; text-transform: uppercase; letter-spacing: .06em; color: var(--muted); margin: 16px 0 6px; }
  dl { display: grid; grid-template-columns: 1fr auto; gap: 4px 12px; margin: 0; }
  dt { color: var(--muted); } dd { margin: 0; font-variant-numeric: tabular-nums; text-align: right; }
  .pill { display: inline-block; padding: 0 8px; border-radius: 9px; font-size: 12px; color: #fff; }
  .pill.ok { background: var(--ok); } .pill.bad { background: var(--bad); } .pill.idle { background: var(--muted); }
  .swatch { display: inline-block; width: 10px; height: 10px; border-radius: 50%; margin-right: 6px; vertical-align: -1px; }
  #tip { position: absolute; pointer-events: none; background: rgba(17, 24, 39, .92); color: #fff; border-radius: 6px;
    padding: 8px 10px; font-size: 12px; line-height: 1.5; display: none; white-space: nowrap; z-index: 2; }
  #tip b { font-size: 13px; }
  #error { color: var(--bad); font-size: 12px; min-height: 1em; margin-top: 12px; }
</style>
</head>
<body>
<div id="map">
  <svg id="svg" role="img" aria-label="车队地图">
    <g id="routes"></g><g id="ends"></g><g id="trucks"></g>
  </svg>
  <div id="scale"><div></div><span></span></div>
  <div id="empty">读取路线中…</div>
  <div id="tip"></div>
</div>
<aside>
  <h1>车队实时地图</h1>
  <div class="sub">DevUviviService · 每秒更新</div>
  <dl>
    <dt>运行状态</dt><dd id="running">—</dd>
    <dt>MQTT 连接</dt><dd id="broker">—</dd>
    <dt>速度倍数</dt><dd id="multiplier">—</dd>
    <dt>剩余时间</dt><dd id="left">—</dd>
  </dl>
  <h2>在途车辆</h2>
  <dl>
    <dt><span class="swatch" style="background:var(--route1)"></span><span id="name1">route1</span></dt><dd id="road1">0</dd>
    <dt><span class="swatch" style="background:var(--route2)"></span><span id="name2">route2</span></dt><dd id="road2">0</dd>
    <dt>行驶中（地图上）</dt><dd id="driving">0</dd>
    <dt>事件 / 报警 / 等待</dt><dd id="preparing">0</dd>
  </dl>
  <h2>每秒消息</h2>
  <dl id="rates"></dl>
  <h2>已发布消息</h2>
  <dl id="totals"></dl>
  <div id="error"></div>
</aside>
<script>
"use strict";
const svgNS = "http://www.w3.org/2000/svg";
const $ = (id) => document.getElementById(id);
let routes = null, fleet = null, view = null, lastCounts = null, selected = null, routesKey = "";

function el(name, attrs, parent) {
  const e = document.createElementNS(svgNS, name);
  for (const k in attrs) e.setAttribute(k, attrs[k]);
  if (parent) parent.appendChild(e);
  return e;
}

// Equirectangular, scaled by the cosine of the middle latitude: to scale
// at the size of a province.
function fitView() {
  const pts = [];
  for (const r of ["route1", "route2"]) if (routes && routes[r]) pts.push(...routes[r].points);
  const box = $("map").getBoundingClientRect();
  if (!pts.length || !box.width || !box.height) return null;
  let minLon = Infinity, maxLon = -Infinity, minLat = Infinity, maxLat = -Infinity;
  for (const [lon, lat] of pts) {
    minLon = Math.min(minLon, lon); maxLon = Math.max(maxLon, lon);
    minLat = Math.min(minLat, lat); maxLat = Math.max(maxLat, lat);
  }
  const k = Math.cos((minLat + maxLat) / 2 * Math.PI / 180);
  const w = Math.max((maxLon - minLon) * k, 1e-6), h = Math.max(maxLat - minLat, 1e-6);
  const pad = 48, scale = Math.min((box.width - 2 * pad) / w, (box.height - 2 * pad) / h);
  const ox = (box.width - w * scale) / 2, oy = (box.height - h * scale) / 2;
  return { k, scale, project: ([lon, lat]) => [ox + (lon - minLon) * k * scale, oy + (maxLat - lat) * scale] };
}

function drawRoutes() {
  view = fitView();
  const g = $("routes"), ends = $("ends");
  g.replaceChildren(); ends.replaceChildren();
  if (!view) return;
  $("empty").style.display = "none";
  for (const r of ["route1", "route2"]) {
    const pts = routes[r] ? routes[r].points : [];
    if (pts.length < 2) continue;
    el("polyline", { class: "route " + r, "data-route": r, points: pts.map((p) => view.project(p).join(",")).join(" ") }, g);
    const a = view.project(pts[0]), b = view.project(pts[pts.length - 1]);
    el("circle", { class: "end " + r, cx: a[0], cy: a[1], r: 5 }, ends);
    el("circle", { class: "end " + r, cx: b[0], cy: b[1], r: 5 }, ends);
  }
  $("name1").textContent = (routes.route1 && routes.route1.name) || "route1";
  $("name2").textContent = (routes.route2 && routes.route2.name) || "route2";
  // The scale bar: a round number of kilometres near 120 px.
  const kmPerPx = 111.32 / view.scale;
  const nice = [1, 2, 5, 10, 20, 50, 100, 200, 500, 1000].find((km) => km / kmPerPx >= 80) || 1000;
  $("scale").firstElementChild.style.width = (nice / kmPerPx) + "px";
  $("scale").lastElementChild.textContent = nice + " km";
  drawTrucks();
}

function drawTrucks() {
  const g = $("trucks");
  if (!view || !fleet) return;
  const seen = new Set();
  for (const t of fleet.trucks) {
    if (t.latitude === null || t.longitude === null) continue;
    const id = String(t.id);
    seen.add(id);
    let m = g.querySelector(`[data-id="${id}"]`);
    if (!m) {
      m = el("g", { class: "truck " + t.route, "data-id": id, tabindex: 0 }, g);
      el("circle", { r: 9 }, m);
      el("text", {}, m).textContent = id;
      m.addEventListener("mouseenter", () => showTip(id));
      m.addEventListener("mouseleave", () => { if (selected !== id) hideTip(); });
      m.addEventListener("click", (e) => { e.stopPropagation(); select(id); });
    }
    const [x, y] = view.project([t.longitude, t.latitude]);
    m.setAttribute("transform", `translate(${x.toFixed(1)},${y.toFixed(1)})`);
    m.dataset.route = t.route;
  }
  for (const m of [...g.children]) if (!seen.has(m.dataset.id)) m.remove();
  if (selected) showTip(selected);
}

function truckById(id) { return fleet && fleet.trucks.find((t) => String(t.id) === id); }

function showTip(id) {
  const t = truckById(id), m = $("trucks").querySelector(`[data-id="${id}"]`);
  if (!t || !m) return hideTip();
  const tip = $("tip");
  const lines = [
    ["车辆", "Truck-" + t.id + " · " + t.route], ["VIN", t.vin], ["运单", t.waybill], ["司机", t.driver],
    ["速度", t.speed === null ? "—" : t.speed.toFixed(1) + " km/h"], ["司机状态", t.driver_status || "—"],
    ["方向", t.leg === "inbound" ? "返程" : "去程"], ["已发布", t.records_published],
  ];
  tip.replaceChildren();
  lines.forEach(([k, v], i) => {
    const row = document.createElement("div");
    const key = document.createElement(i === 0 ? "b" : "span");
    key.textContent = i === 0 ? v : k + ": " + (v === null || v === undefined ? "—" : v);
    row.appendChild(key);
    tip.appendChild(row);
  });
  const r = m.getBoundingClientRect(), box = $("map").getBoundingClientRect();
  tip.style.display = "block";
  let left = r.right - box.left + 8, top = r.top - box.top - 8;
  if (left + tip.offsetWidth > box.width) left = r.left - box.left - tip.offsetWidth - 8;
  if (top + tip.offsetHeight > box.height) top = box.height - tip.offsetHeight - 4;
  tip.style.left = left + "px"; tip.style.top = Math.max(4, top) + "px";
}

function hideTip() { $("tip").style.display = "none"; }

function select(id) {
  for (const m of $("trucks").children) m.classList.toggle("selected", m.dataset.id === id);
  selected = id;
  showTip(id);
}

function row(dl, name, value) {
  const dt = document.createElement("dt"), dd = document.createElement("dd");
  dt.textContent = name; dd.textContent = value;
  dl.append(dt, dd);
}

function formatSeconds(s) {
  s = Math.round(s);
  const h = Math.floor(s / 3600), m = Math.floor(s % 3600 / 60), sec = s % 60;
  return (h ? h + " h " : "") + (h || m ? m + " min " : "") + sec + " s";
}

function drawPanel() {
  const f = fleet;
  $("running").innerHTML = "";
  const run = document.createElement("span");
  run.className = "pill " + (f.is_running ? "ok" : "idle");
  run.textContent = f.is_running ? "运行中" : (f.run ? "启动中" : "未运行");
  $("running").appendChild(run);
  $("broker").innerHTML = "";
  const b = document.createElement("span");
  b.className = "pill " + (f.broker_connected ? "ok" : (f.run ? "bad" : "idle"));
  b.textContent = f.broker_connected ? "已连接" : "未连接";
  $("broker").appendChild(b);
  $("multiplier").textContent = "×" + f.speed_multiplier;
  $("left").textContent = f.run ? formatSeconds(f.run.time_left_seconds) : "—";
  $("road1").textContent = f.trucks_on_road.route1;
  $("road2").textContent = f.trucks_on_road.route2;
  const driving = f.trucks.filter((t) => t.phase === "driving").length;
  $("driving").textContent = driving;
  $("preparing").textContent = f.trucks.length - driving;
  const now = performance.now(), counts = f.messages_published;
  $("rates").replaceChildren(); $("totals").replaceChildren();
  for (const topic of Object.keys(counts)) {
    let rate = "—";
    if (lastCounts && now > lastCounts.at) {
      rate = Math.max(0, (counts[topic] - (lastCounts.counts[topic] || 0)) / ((now - lastCounts.at) / 1000)).toFixed(1);
    }
    row($("rates"), topic, rate);
    row($("totals"), topic, counts[topic].toLocaleString());
  }
  lastCounts = { at: now, counts };
}

// With an access token the page is opened as /map#token=<token>: the token
// stays in the browser (a fragment is never sent) and goes with every read.
const token = new URLSearchParams(location.hash.slice(1)).get("token");
const readHeaders = token ? { "Authorization": "Bearer " + token } : {};

async function getJson(path) {
  const r = await fetch(path, { cache: "no-store", headers: readHeaders });
  if (!r.ok) throw new Error(path + ": HTTP " + r.status);
  return r.json();
}

async function loadRoutes() {
  try {
    routes = await getJson("/routes");
    routesKey = fleet && fleet.run ? fleet.run.main_order_number + fleet.run.start_date_time : "";
    if (!routes.route1.points.length && !routes.route2.points.length) $("empty").textContent = "路线文件未能读取";
    drawRoutes();
  } catch (e) {
    $("error").textContent = "无法读取路线: " + e.message;
  }
}

async function poll() {
  try {
    fleet = await getJson("/fleet");
    $("error").textContent = "";
    // A new start reads the route files again.
    const key = fleet.run ? fleet.run.main_order_number + fleet.run.start_date_time : routesKey;
    if (!routes || key !== routesKey) await loadRoutes();
    drawPanel();
    drawTrucks();
  } catch (e) {
    $("error").textContent = "无法连接服务: " + e.message;
  }
  setTimeout(poll, 1000);
}

window.addEventListener("resize", () => { if (routes) drawRoutes(); });
document.addEventListener("click", () => { selected = null; hideTip();
  for (const m of $("trucks").children) m.classList.remove("selected"); });
poll();
</script>
</body>
</html>
)page";

}  // namespace

// The view points at the literal's static storage, so it stays valid for as long as the program
// runs and needs no copy. Each call gives the same bytes: nothing is filled in per request, and
// what varies, such as the access token, is picked up by the script in the browser. The literal
// ends at the first `)page"`, so that sequence must not appear in the page text. The length is
// counted up to the first null character, so one inside the page would cut it short.
std::string_view mapPage() { return kPage; }

}  // namespace uvivi
