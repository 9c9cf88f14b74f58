// Morphs new markup into an element: nodes are matched by type and, for elements, by tag, namespace,
// id and data-key, so focused controls, selections and typed values survive a render.

const sameKind = (a, b) =>
  a.nodeType === b.nodeType &&
  (a.nodeType !== 1 ||
    (a.tagName === b.tagName && a.namespaceURI === b.namespaceURI && a.id === b.id &&
      a.getAttribute('data-key') === b.getAttribute('data-key')));

function morphAttributes(from, to) {
  for (const attr of [...from.attributes]) {
    if (!to.hasAttribute(attr.name)) from.removeAttribute(attr.name);
  }
  for (const attr of [...to.attributes]) {
    if (from.getAttribute(attr.name) !== attr.value) from.setAttribute(attr.name, attr.value);
  }
  if ((from.tagName === 'INPUT' || from.tagName === 'TEXTAREA') && from.value !== to.value) from.value = to.value;
  if (from.tagName === 'INPUT' && from.checked !== to.checked) from.checked = to.checked;
}

export function morphChildren(from, to) {
  const wanted = [...to.childNodes];
  const old = [...from.childNodes];
  let cursor = from.firstChild;
  for (const next of wanted) {
    const index = old.findIndex((node) => sameKind(node, next));
    if (index < 0) {
      from.insertBefore(next, cursor);
      continue;
    }
    const node = old[index];
    old.splice(index, 1);
    if (node !== cursor) from.insertBefore(node, cursor);
    cursor = node.nextSibling;
    if (node.nodeType === 1) {
      morphAttributes(node, next);
      morphChildren(node, next);
    } else if (node.nodeValue !== next.nodeValue) {
      node.nodeValue = next.nodeValue;
    }
  }
  for (const node of old) node.remove();
}

export function morph(root, html) {
  const template = root.ownerDocument.createElement('template');
  template.innerHTML = html;
  morphChildren(root, template.content);
}
