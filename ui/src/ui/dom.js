// Small DOM helpers. Data from the back end always goes in as text.

export function byId(id) {
  const element = document.getElementById(id);
  if (!element) throw new Error(`element #${id} fehlt`);
  return element;
}

export function show(element, visible) {
  element.hidden = !visible;
}

// el('li', {class: 'plant', title: name}, child, 'text', …)
export function el(tag, attributes = {}, ...children) {
  const element = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes)) {
    if (value === null || value === undefined || value === false) continue;
    if (name === 'class') element.className = value;
    else if (name === 'text') element.textContent = value;
    else element.setAttribute(name, value === true ? '' : String(value));
  }
  element.append(...children.filter((child) => child !== null && child !== undefined));
  return element;
}

// Text with bold parts: parts are texts or {bold: text}.
export function setRichText(element, parts) {
  element.replaceChildren(
    ...parts.map((part) => (typeof part === 'string' ? document.createTextNode(part) : el('b', { text: part.bold }))),
  );
}

const SVG_NS = 'http://www.w3.org/2000/svg';

const ICON_PATHS = new Map([
  ['monitor', ['M3 4h18v12H3z', 'M8 20h8M12 16v4']],
  ['camera', ['M3 7h13v10H3z', 'M16 11l5-3v8l-5-3']],
  ['grid', ['M4 4h7v7H4zM13 4h7v7h-7zM4 13h7v7H4zM13 13h7v7h-7z']],
  ['left', ['M15 6l-6 6 6 6']],
  ['up', ['M6 15l6-6 6 6']],
  ['down', ['M6 9l6 6 6-6']],
  ['right', ['M9 6l6 6-6 6']],
  ['zoom-out', ['M10.5 4a6.5 6.5 0 1 1 0 13a6.5 6.5 0 1 1 0-13z', 'M15.5 15.5L20 20M7.5 10.5h6']],
  ['zoom-in', ['M10.5 4a6.5 6.5 0 1 1 0 13a6.5 6.5 0 1 1 0-13z', 'M15.5 15.5L20 20M7.5 10.5h6M10.5 7.5v6']],
  ['home', ['M4 11l8-7 8 7', 'M6 9.5V20h12V9.5', 'M10 20v-5h4v5']],
]);

export function icon(name) {
  const svg = document.createElementNS(SVG_NS, 'svg');
  svg.setAttribute('class', 'icon');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('aria-hidden', 'true');
  for (const d of ICON_PATHS.get(name) ?? []) {
    const path = document.createElementNS(SVG_NS, 'path');
    path.setAttribute('d', d);
    svg.append(path);
  }
  return svg;
}

// Form fields by name; form.elements would collide with form properties
// such as "name".
export function field(form, name) {
  return form.elements.namedItem(name);
}

export function showModal(dialog) {
  if (!dialog.open) dialog.showModal();
}

export function closeDialog(dialog) {
  if (dialog.open) dialog.close();
}

export function anyDialogOpen() {
  return Array.from(document.querySelectorAll('dialog')).some((dialog) => dialog.open);
}
