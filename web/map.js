"use strict";
const svgNS = "http://www.w3.org/2000/svg";
const $ = (id) => document.getElementById(id);
let routes = null, fleet = null, view = null, lastCounts = null, selected = null, routesKey = "";
let sortKey = "id", sortDescending = false;
const trails = new Map();  // truck id -> its last positions, oldest first
const trailLength = 20;

const phaseNames = {
  waiting_for_slot: "等待车位", business_events: "业务事件", alarms: "报警", pre_drive_wait: "发车等待", driving: "行驶中",
};
// The ring around a marker: the truck's last driver status.
const statusColours = { "离线": "#6b7280", "犯困": "#7c3aed", "车道偏离": "#f59e0b", "停车": "#0891b2", "抽烟": "#dc2626" };
// Every fleet's colour, by its place in /routes.
const fleetPalette = ["#2563eb", "#ea580c", "#16a34a", "#9333ea", "#0d9488", "#db2777", "#ca8a04", "#475569"];
// The fleets in the order /routes lists them.
function fleetNames() { return routes ? Object.keys(routes) : []; }
function fleetColour(name) {
  const i = fleetNames().indexOf(name);
  return fleetPalette[(i < 0 ? 0 : i) % fleetPalette.length];
}

function el(name, attrs, parent) {
  const e = document.createElementNS(svgNS, name);
  for (const k in attrs) e.setAttribute(k, attrs[k]);
  if (parent) parent.appendChild(e);
  return e;
}

function html(name, text, parent) {
  const e = document.createElement(name);
  if (text !== undefined) e.textContent = text;
  if (parent) parent.appendChild(e);
  return e;
}

// Equirectangular, scaled by the cosine of the middle latitude: to scale
// at the size of a province. The margin shrinks with a small map, so that
// the scale stays positive on any screen.
function fitView() {
  const pts = [];
  for (const r of fleetNames()) pts.push(...routes[r].points);
  const box = $("map").getBoundingClientRect();
  if (!pts.length || box.width < 2 || box.height < 2) return null;
  let minLon = Infinity, maxLon = -Infinity, minLat = Infinity, maxLat = -Infinity;
  for (const [lon, lat] of pts) {
    minLon = Math.min(minLon, lon); maxLon = Math.max(maxLon, lon);
    minLat = Math.min(minLat, lat); maxLat = Math.max(maxLat, lat);
  }
  const k = Math.cos((minLat + maxLat) / 2 * Math.PI / 180);
  const w = Math.max((maxLon - minLon) * k, 1e-6), h = Math.max(maxLat - minLat, 1e-6);
  const pad = Math.min(48, box.width / 8, box.height / 8);
  const scale = Math.min((box.width - 2 * pad) / w, (box.height - 2 * pad) / h);
  if (!(scale > 0) || !isFinite(scale)) return null;
  const ox = (box.width - w * scale) / 2, oy = (box.height - h * scale) / 2;
  return { width: box.width, height: box.height, scale,
           project: ([lon, lat]) => [ox + (lon - minLon) * k * scale, oy + (maxLat - lat) * scale] };
}

// Kilometres between two [lon, lat] points (equirectangular: short distances).
function km(a, b) {
  const k = Math.cos((a[1] + b[1]) / 2 * Math.PI / 180);
  return Math.hypot((a[0] - b[0]) * k, a[1] - b[1]) * 111.32;
}

// The names of a route's two ends, from its name: "煤矿到陆港2(电车)" gives
// "煤矿" and "陆港2"; a name without "到" gives its start and its end.
function endNames(name) {
  const bare = (name || "").replace(/[(（][^)）]*[)）]\s*$/, "").trim();
  const parts = bare.split("到");
  if (parts.length === 2 && parts[0] && parts[1]) return parts;
  return [bare + " 起点", bare + " 终点"];
}

function drawEnds() {
  const ends = $("ends");
  ends.replaceChildren();
  for (const r of fleetNames()) {
    const pts = routes[r].points;
    if (pts.length < 2) continue;
    const others = fleetNames().filter((o) => o !== r).map((o) => routes[o]);
    const names = endNames(routes[r].name);
    [pts[0], pts[pts.length - 1]].forEach((p, i) => {
      const [x, y] = view.project(p);
      el("circle", { class: "end", "data-route": r, cx: x, cy: y, r: 5, style: "fill:" + fleetColour(r) }, ends);
      // An end on another route is where the two meet.
      const meets = others.some((o) => o.points.some((q) => km(p, q) < 3));
      const label = el("text", { class: "end-label", "data-route": r, y: y - 8 }, ends);
      label.textContent = names[i] + (meets ? " · 交汇" : "");
      const right = x + 8 + label.getComputedTextLength() <= view.width - 4;
      label.setAttribute("x", right ? x + 8 : Math.max(4, x - 8 - label.getComputedTextLength()));
      if (y - 8 < 12) label.setAttribute("y", y + 18);
    });
  }
}

// The panel's line per fleet: its colour, its name and its trucks on the road.
function drawFleetList() {
  const list = $("fleets");
  list.replaceChildren();
  fleetNames().forEach((r, i) => {
    const dt = html("dt", undefined, list);
    const swatch = html("span", undefined, dt);
    swatch.className = "swatch";
    swatch.style.background = fleetColour(r);
    const name = html("span", routes[r].name || r, dt);
    name.dataset.route = r;
    name.id = "name" + (i + 1);
    const dd = html("dd", "0", list);
    dd.dataset.road = r;
    dd.id = "road" + (i + 1);
  });
}

function drawRoutes() {
  view = fitView();
  const g = $("routes");
  g.replaceChildren(); $("ends").replaceChildren();
  drawFleetList();
  if (!view) return;
  $("empty").style.display = "none";
  for (const r of fleetNames()) {
    const pts = routes[r].points;
    if (pts.length < 2) continue;
    el("polyline", { class: "route", "data-route": r, style: "stroke:" + fleetColour(r),
                     points: pts.map((p) => view.project(p).join(",")).join(" ") }, g);
  }
  drawEnds();
  // The scale bar: a round number of kilometres at least 80 px long, and
  // never longer than half the map.
  const kmPerPx = 111.32 / view.scale;
  const nice = [1, 2, 5, 10, 20, 50, 100, 200, 500, 1000];
  const fits = nice.filter((d) => d / kmPerPx <= view.width / 2);
  const length = fits.find((d) => d / kmPerPx >= 80) || fits[fits.length - 1] || 1;
  $("scale").firstElementChild.style.width = (length / kmPerPx) + "px";
  $("scale").lastElementChild.textContent = length + " km";
  drawTrucks();
}

// Trucks within a marker's width (its ring's) of each other are spread on a small circle
// around their middle; more than eight become one marker with their count.
function layOut(points) {
  const groups = [];
  for (const p of points) {
    const g = groups.find((c) => Math.hypot(c.x - p.x, c.y - p.y) < 22);
    if (g) { g.members.push(p); } else { groups.push({ x: p.x, y: p.y, members: [p] }); }
  }
  const markers = [], clusters = [];
  for (const g of groups) {
    const n = g.members.length;
    if (n === 1) { markers.push({ t: g.members[0].t, x: g.x, y: g.y }); continue; }
    if (n > 8) { clusters.push({ x: g.x, y: g.y, ids: g.members.map((m) => m.t.id) }); continue; }
    const radius = Math.max(12, 10.5 / Math.sin(Math.PI / n));
    g.members.forEach((m, i) => {
      const a = 2 * Math.PI * i / n - Math.PI / 2;
      markers.push({ t: m.t, x: g.x + radius * Math.cos(a), y: g.y + radius * Math.sin(a) });
    });
  }
  return { markers, clusters };
}

function clampToMap(x, y) {
  return [Math.min(Math.max(x, 10), view.width - 10), Math.min(Math.max(y, 10), view.height - 10)];
}

function drawTrucks() {
  const g = $("trucks");
  if (!view || !fleet) return;
  const points = [];
  for (const t of fleet.trucks) {
    if (t.latitude === null || t.longitude === null) continue;
    const [x, y] = view.project([t.longitude, t.latitude]);
    points.push({ t, x, y });
  }
  const { markers, clusters } = layOut(points);
  const seen = new Set();
  for (const { t, x, y } of markers) {
    const id = String(t.id);
    seen.add(id);
    let m = g.querySelector(`.truck[data-id="${id}"]`);
    if (!m) {
      m = el("g", { class: "truck", "data-route": t.route, "data-id": id, tabindex: 0 }, g);
      el("circle", { class: "halo", r: 14 }, m);
      el("circle", { class: "ring", r: 11 }, m);
      el("circle", { class: "body", r: 8, style: "fill:" + fleetColour(t.route) }, m);
      el("text", {}, m).textContent = id;
      m.addEventListener("mouseenter", () => showTip(id));
      m.addEventListener("mouseleave", () => { if (selected !== id) hideTip(); });
      m.addEventListener("click", (e) => { e.stopPropagation(); select(id, true); });
    }
    m.querySelector(".ring").style.stroke = statusColours[t.driver_status] || "transparent";
    const [cx, cy] = clampToMap(x, y);
    m.setAttribute("transform", `translate(${cx.toFixed(1)},${cy.toFixed(1)})`);
    m.classList.toggle("selected", id === selected);
    m.classList.toggle("offline", t.offline === true);  // in a scenario's dead zone
  }
  for (const m of [...g.querySelectorAll(".truck")]) if (!seen.has(m.dataset.id)) m.remove();
  for (const c of [...g.querySelectorAll(".cluster")]) c.remove();
  for (const c of clusters) {
    const [cx, cy] = clampToMap(c.x, c.y);
    const m = el("g", { class: "cluster", transform: `translate(${cx.toFixed(1)},${cy.toFixed(1)})` }, g);
    el("circle", { r: 14 }, m);
    el("text", {}, m).textContent = c.ids.length;
    el("title", {}, m).textContent = c.ids.length + " 辆车: " + c.ids.join(", ");
  }
  drawTrail();
  if (selected) showTip(selected);
}

function noteTrails() {
  const listed = new Set();
  for (const t of fleet.trucks) {
    const id = String(t.id);
    listed.add(id);
    if (t.latitude === null || t.longitude === null) continue;
    const trail = trails.get(id) || [];
    const last = trail[trail.length - 1];
    if (!last || last[0] !== t.longitude || last[1] !== t.latitude) trail.push([t.longitude, t.latitude]);
    if (trail.length > trailLength) trail.shift();
    trails.set(id, trail);
  }
  for (const id of [...trails.keys()]) if (!listed.has(id)) trails.delete(id);
}

function drawTrail() {
  const g = $("trail");
  g.replaceChildren();
  const trail = selected && trails.get(selected);
  if (!view || !trail || trail.length < 2) return;
  el("polyline", { class: "trail", points: trail.map((p) => view.project(p).join(",")).join(" ") }, g);
}

function truckById(id) { return fleet && fleet.trucks.find((t) => String(t.id) === id); }

function showTip(id) {
  const t = truckById(id), m = $("trucks").querySelector(`.truck[data-id="${id}"]`);
  if (!t || !m) return hideTip();
  const tip = $("tip");
  const lines = [
    ["车辆", "Truck-" + t.id + " · " + t.route], ["VIN", t.vin], ["运单", t.waybill], ["司机", t.driver],
    ["速度", t.speed === null ? "—" : t.speed.toFixed(1) + " km/h"], ["司机状态", t.driver_status || "—"],
    ["方向", t.leg === "inbound" ? "返程" : "去程"], ["已发布", t.records_published],
  ];
  if (t.offline !== undefined) {
    lines.push(["信号", t.offline ? "无信号，缓存 " + t.records_buffered + " 条" : "正常"]);
  }
  if (t.soc !== undefined) {  // a truck with dynamics
    lines.push(["SOC", t.soc + "%"], ["里程", t.odometer_km.toFixed(1) + " km"]);
  }
  tip.replaceChildren();
  lines.forEach(([k, v], i) => {
    const row = html("div", undefined, tip);
    html(i === 0 ? "b" : "span", i === 0 ? v : k + ": " + (v === null || v === undefined ? "—" : v), row);
  });
  const r = m.getBoundingClientRect(), box = $("map").getBoundingClientRect();
  tip.style.display = "block";
  let left = r.right - box.left + 8, top = r.top - box.top - 8;
  if (left + tip.offsetWidth > box.width - 4) left = r.left - box.left - tip.offsetWidth - 8;
  if (top + tip.offsetHeight > box.height - 4) top = box.height - tip.offsetHeight - 4;
  tip.style.left = Math.max(4, Math.min(left, box.width - tip.offsetWidth - 4)) + "px";
  tip.style.top = Math.max(4, top) + "px";
}

function hideTip() { $("tip").style.display = "none"; }

// A truck chosen on the map, in the table or in the alarm feed: marked in
// all of them.
function select(id, fromMap) {
  selected = id;
  for (const m of $("trucks").querySelectorAll(".truck")) m.classList.toggle("selected", m.dataset.id === id);
  for (const tr of $("rows").children) tr.classList.toggle("selected", tr.dataset.id === id);
  const row = $("rows").querySelector(`tr[data-id="${id}"]`);
  if (row && fromMap) {
    // Within the table only: the page itself stays where it is.
    const scroller = row.closest(".scroll"), r = row.getBoundingClientRect(), s = scroller.getBoundingClientRect();
    const header = scroller.querySelector("thead").getBoundingClientRect().height;
    if (r.top < s.top + header || r.bottom > s.bottom) scroller.scrollTop += r.top - s.top - s.height / 2;
  }
  drawTrail();
  showTip(id);
}

function row(dl, name, value, bad) {
  const dt = html("dt", name), dd = html("dd", value);
  if (bad) dd.className = "bad";
  dl.append(dt, dd);
}

// "3 天 4 小时 5 分", "4 小时 5 分", "5 分 6 秒", "6 秒".
function formatDuration(s) {
  s = Math.max(0, Math.round(s));
  const d = Math.floor(s / 86400), h = Math.floor(s % 86400 / 3600), m = Math.floor(s % 3600 / 60), sec = s % 60;
  if (d) return `${d} 天 ${h} 小时 ${m} 分`;
  if (h) return `${h} 小时 ${m} 分`;
  if (m) return `${m} 分 ${sec} 秒`;
  return `${sec} 秒`;
}

function pill(target, kind, text) {
  target.replaceChildren();
  html("span", text, target).className = "pill " + kind;
}

function drawPanel() {
  const f = fleet;
  pill($("running"), f.is_running ? "ok" : "idle", f.is_running ? "运行中" : (f.run ? "启动中" : "未运行"));
  pill($("broker"), f.broker_connected ? "ok" : (f.run ? "bad" : "idle"), f.broker_connected ? "已连接" : "未连接");
  showBanner(f.run && !f.broker_connected ? "MQTT 连接中断：正在重连，期间的消息发布失败" : "");
  $("multiplier").textContent = "×" + f.speed_multiplier;
  $("left").textContent = f.run ? formatDuration(f.run.time_left_seconds) : "—";
  for (const dd of document.querySelectorAll("#fleets dd")) dd.textContent = f.trucks_on_road[dd.dataset.road] ?? 0;
  const driving = f.trucks.filter((t) => t.phase === "driving").length;
  $("driving").textContent = driving;
  $("preparing").textContent = f.trucks.length - driving;
  const now = performance.now(), counts = f.messages_published;
  $("rates").replaceChildren(); $("totals").replaceChildren(); $("failures").replaceChildren();
  for (const topic of Object.keys(counts)) {
    let rate = "—";
    if (lastCounts && now > lastCounts.at) {
      rate = Math.max(0, (counts[topic] - (lastCounts.counts[topic] || 0)) / ((now - lastCounts.at) / 1000)).toFixed(1);
    }
    row($("rates"), topic, rate);
    row($("totals"), topic, counts[topic].toLocaleString());
    const failed = (f.messages_failed || {})[topic] || 0;
    row($("failures"), topic, failed.toLocaleString(), failed > 0);
  }
  lastCounts = { at: now, counts };
  const feed = $("alarms");
  feed.replaceChildren();
  for (const a of (f.recent_alarms || []).slice(0, 8)) {
    const li = html("li", undefined, feed);
    li.dataset.id = a.id;
    const what = html("span", undefined, li);
    const dot = html("span", undefined, what);
    dot.className = "swatch";
    dot.style.background = statusColours[a.status] || "var(--muted)";
    what.append("Truck-" + a.id + " " + a.status);
    html("span", formatDuration(a.seconds_ago) + "前", li);
    li.addEventListener("click", (e) => { e.stopPropagation(); select(String(a.id), true); });
  }
}

function showBanner(text) {
  $("banner").textContent = text;
  $("banner").style.display = text ? "block" : "none";
}

const sortValue = {
  id: (t) => t.id, route: (t) => t.route, phase: (t) => Object.keys(phaseNames).indexOf(t.phase),
  speed: (t) => t.speed === null ? -1 : t.speed, driver_status: (t) => t.driver_status || "",
  records_published: (t) => t.records_published, seconds_since_update: (t) => t.seconds_since_update,
};
const tableRows = 200;  // drawn at most; the rest are counted

function drawTable() {
  const trucks = [...fleet.trucks];
  const value = sortValue[sortKey];
  trucks.sort((a, b) => {
    const x = value(a), y = value(b);
    const order = x < y ? -1 : x > y ? 1 : a.id - b.id;
    return sortDescending ? -order : order;
  });
  const body = $("rows");
  body.replaceChildren();
  for (const t of trucks.slice(0, tableRows)) {
    const tr = html("tr", undefined, body);
    tr.dataset.id = t.id;
    tr.classList.toggle("selected", String(t.id) === selected);
    tr.classList.toggle("offline", t.offline === true);
    html("td", "Truck-" + t.id, tr);
    const route = html("td", undefined, tr);
    const dot = html("span", undefined, route);
    dot.className = "swatch";
    dot.style.background = fleetColour(t.route);
    route.append(String(fleetNames().indexOf(t.route) + 1));
    route.title = t.route;
    const speed = t.speed === null ? "—" : t.speed.toFixed(1) + (t.soc !== undefined ? " · " + t.soc + "%" : "");
    for (const text of [phaseNames[t.phase] || t.phase, speed,
                        t.driver_status || "—", t.records_published.toLocaleString(),
                        formatDuration(t.seconds_since_update) + "前"]) {
      html("td", text, tr);
    }
    tr.addEventListener("click", (e) => { e.stopPropagation(); select(String(t.id), false); });
  }
  $("shown").textContent = trucks.length > tableRows ? `前 ${tableRows} 辆，共 ${trucks.length} 辆` : `${trucks.length} 辆`;
  for (const th of document.querySelectorAll("#table th")) {
    th.classList.toggle("asc", th.dataset.key === sortKey && !sortDescending);
    th.classList.toggle("desc", th.dataset.key === sortKey && sortDescending);
  }
}

function drawLegend() {
  const legend = $("legend");
  for (const [status, colour] of Object.entries(statusColours)) {
    const item = html("span", undefined, legend);
    const ring = html("span", undefined, item);
    ring.className = "swatch ring";
    ring.style.borderColor = colour;
    item.append(status);
  }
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
    if (!fleetNames().some((r) => routes[r].points.length)) $("empty").textContent = "路线文件未能读取";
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
    noteTrails();
    drawPanel();
    drawTrucks();
    drawTable();
  } catch (e) {
    $("error").textContent = "无法连接服务: " + e.message;
    showBanner("无法连接服务：" + e.message);
  }
  setTimeout(poll, 1000);
}

for (const th of document.querySelectorAll("#table th")) {
  th.addEventListener("click", () => {
    if (sortKey === th.dataset.key) { sortDescending = !sortDescending; } else { sortKey = th.dataset.key; sortDescending = false; }
    if (fleet) drawTable();
  });
}
window.addEventListener("resize", () => { if (routes) drawRoutes(); });
document.addEventListener("click", () => {
  selected = null; hideTip(); drawTrail();
  for (const m of $("trucks").querySelectorAll(".truck")) m.classList.remove("selected");
  for (const tr of $("rows").children) tr.classList.remove("selected");
});
drawLegend();
poll();
