// The window title. The program names its window itself on connecting (with the profile in
// parentheses when one is in use); the screens' titles keep that suffix.
let sufixo = '';
let nosso = null;

function observar() {
  let el = document.querySelector('title');
  if (!el) {
    el = document.createElement('title');
    document.head.append(el);
  }
  new MutationObserver(() => {
    const atual = document.title;
    if (nosso !== null && atual === nosso + sufixo) return;
    const m = /^Ondix Viewer( \([^)]+\))$/.exec(atual);
    if (!m) return;
    sufixo = m[1];
    if (nosso !== null) document.title = nosso + sufixo;
  }).observe(el, { childList: true, characterData: true, subtree: true });
}

if (typeof document !== 'undefined') observar();

export function definirTitulo(texto) {
  nosso = texto;
  document.title = texto + sufixo;
}

// The title the screens set last, without the program's suffix.
export function tituloAtual() {
  return nosso ?? document.title;
}
