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
