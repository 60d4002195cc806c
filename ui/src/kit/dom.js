// The element builder: every element of the UI is made here, and every text goes in as a text
// node, so nothing that a peer, the service or the user typed can ever become markup.

function anexar(pai, filhos) {
  for (const f of filhos) {
    if (f === null || f === undefined || f === false) continue;
    if (Array.isArray(f)) anexar(pai, f);
    else pai.append(typeof f === 'string' || typeof f === 'number' ? document.createTextNode(String(f)) : f);
  }
}

function aplicar(e, atributos) {
  for (const [chave, valor] of Object.entries(atributos ?? {})) {
    if (valor === null || valor === undefined || valor === false) continue;
    if (chave.startsWith('on') && typeof valor === 'function') {
      e.addEventListener(chave.slice(2).toLowerCase(), valor);
    } else if (chave === 'class') {
      e.setAttribute('class', Array.isArray(valor) ? valor.filter(Boolean).join(' ') : valor);
    } else if (valor === true) {
      e.setAttribute(chave, '');
    } else {
      e.setAttribute(chave, String(valor));
    }
  }
}

// h('button', {class: 'btn', onclick: f}, 'Texto', filho, ...)
export function h(tag, atributos, ...filhos) {
  const e = document.createElement(tag);
  aplicar(e, atributos);
  anexar(e, filhos);
  return e;
}

// SVG elements, with the same rules.
export function hs(tag, atributos, ...filhos) {
  const e = document.createElementNS('http://www.w3.org/2000/svg', tag);
  aplicar(e, atributos);
  anexar(e, filhos);
  return e;
}

// Replaces every child of `e`.
export function substituir(e, ...filhos) {
  e.replaceChildren();
  anexar(e, filhos);
  return e;
}

// Sets the text of `e` in its own text node, kept from one call to the next: a text that changes
// every second (a clock, a meter) then makes no new node each time. Until a full garbage collection,
// which a quiet page seldom has, each replaced node stays in the renderer's memory.
export function definirTexto(e, texto) {
  const s = String(texto);
  const no = e.firstChild;
  if (no && no === e.lastChild && no.nodeType === Node.TEXT_NODE) {
    if (no.data !== s) no.data = s;
  } else {
    e.replaceChildren(document.createTextNode(s));
  }
  return e;
}

let contador = 0;
// Page-wide unique ids: "senha-1", then "campo-2", ...
export function novoId(prefixo) {
  contador += 1;
  return `${prefixo}-${contador}`;
}

// Elements that can take the focus by Tab, in document order, counting only rendered ones.
export function focaveis(raiz) {
  const seletor = 'button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), a[href], [tabindex]:not([tabindex="-1"])';
  return [...raiz.querySelectorAll(seletor)].filter(
    (e) => e.getAttribute('tabindex') !== '-1' && e.getClientRects().length > 0 && !e.closest('[hidden]'),
  );
}
