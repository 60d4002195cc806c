// Alert boxes, empty states, busy buttons, field errors, password fields with their strength
// meter, the clipboard copy, and the session's verification-code tag.
import { h, novoId, substituir } from './dom.js';
import { icone } from './icones.js';
import { t } from '../textos.js';

// The session's verification code as both users see it ("Código 1234", the same digits on both
// computers), with its explanation for screen readers and as the tooltip; none without a code.
export function etiquetaCodigo(codigo, classe) {
  if (typeof codigo !== 'string' || !/^\d+$/.test(codigo)) return null;
  const dica = t('sessao.codigo.dica', { codigo });
  return h('span', { class: ['tag tag-navy', classe], translate: 'no', title: dica },
    h('span', { 'aria-hidden': 'true' }, t('sessao.codigo', { codigo })),
    h('span', { class: 'visualmente-oculto' }, dica));
}

// kind: "info" | "warn" | "danger" | "success".
export function caixaAlerta(tipo, nomeIcone, titulo, texto, acoes = []) {
  return h(
    'div',
    { class: `alerta alerta-${tipo}`, role: tipo === 'danger' || tipo === 'warn' ? 'alert' : 'status' },
    h('span', { class: 'alerta-icone' }, icone(nomeIcone, { tamanho: 18 })),
    h('div', { class: 'alerta-conteudo' },
      titulo ? h('strong', { class: 'alerta-titulo' }, titulo) : null,
      texto ? h('span', { class: 'alerta-texto' }, texto) : null),
    acoes.length ? h('div', { class: 'alerta-acoes' }, acoes) : null,
  );
}

export function estadoVazio(nomeIcone, titulo, texto, classe, acoes = []) {
  return h(
    'div',
    { class: ['estado-vazio', classe], role: classe === 'erro' ? 'alert' : null },
    h('span', { class: 'estado-vazio-icone' }, icone(nomeIcone, { tamanho: 24 })),
    titulo ? h('p', { class: 'estado-vazio-titulo' }, titulo) : null,
    texto ? h('p', { class: 'estado-vazio-texto' }, texto) : null,
    acoes.length ? h('div', { class: 'estado-vazio-acoes' }, acoes) : null,
  );
}

// Disables the button and shows a spinner with `texto`; the returned function puts it back.
export function botaoOcupado(botao, texto) {
  const antes = [...botao.childNodes];
  const estavaDesabilitado = botao.disabled;
  botao.disabled = true;
  botao.setAttribute('aria-busy', 'true');
  substituir(botao, icone('carregando', { girando: true }), texto);
  return () => {
    botao.replaceChildren(...antes);
    botao.disabled = estavaDesabilitado;
    botao.removeAttribute('aria-busy');
  };
}

// Marks `entrada` invalid with `erro` in its help line, or valid with `ajuda` there.
export function erroCampo(entrada, ajudaEl, erro, ajuda) {
  if (erro) {
    entrada.setAttribute('aria-invalid', 'true');
    ajudaEl.classList.add('erro');
    ajudaEl.classList.remove('ok');
    substituir(ajudaEl, icone('alerta', { tamanho: 14 }), erro);
  } else {
    entrada.removeAttribute('aria-invalid');
    ajudaEl.classList.remove('erro');
    substituir(ajudaEl, ajuda ?? '');
  }
}

// A password input with a show/hide toggle. Returns {campo, entrada, ajuda}.
export function campoSenha(rotulo, autocomplete, { rotulos } = {}) {
  const mostrar = rotulos?.mostrar ?? t('conta.login.mostrarSenha');
  const ocultar = rotulos?.ocultar ?? t('conta.login.ocultarSenha');
  const id = novoId('senha');
  const idAjuda = novoId('ajuda');
  const entrada = h('input', {
    id, class: 'entrada', type: 'password', autocomplete, spellcheck: 'false', autocapitalize: 'off',
    maxlength: '256', 'aria-describedby': idAjuda,
  });
  const alternar = h('button', {
    type: 'button', class: 'btn btn-ghost btn-icone-sm campo-senha-alternar', 'aria-label': mostrar,
    title: mostrar, 'aria-pressed': 'false',
  }, icone('olho'));
  alternar.addEventListener('click', () => {
    const visivel = entrada.type === 'password';
    entrada.type = visivel ? 'text' : 'password';
    alternar.setAttribute('aria-pressed', String(visivel));
    alternar.setAttribute('aria-label', visivel ? ocultar : mostrar);
    alternar.title = visivel ? ocultar : mostrar;
    substituir(alternar, icone(visivel ? 'olhoFechado' : 'olho'));
  });
  const ajuda = h('p', { class: 'campo-ajuda', id: idAjuda });
  const campo = h('div', { class: 'campo' },
    h('label', { class: 'campo-label', for: id }, rotulo),
    h('div', { class: 'campo-senha' }, entrada, alternar),
    ajuda);
  return { campo, entrada, ajuda, alternar };
}

// 0 below 6 characters; else 3 with 16 or more characters or 3 character classes, 2 otherwise.
export function forcaSenha(texto) {
  const s = String(texto ?? '');
  const n = [...s].length;
  if (n < 6) return 0;
  const classes = [/[a-z]/, /[A-Z]/, /[0-9]/, /[^a-zA-Z0-9]/].filter((r) => r.test(s)).length;
  return n >= 16 || classes >= 3 ? 3 : 2;
}

// A new-password field with a strength bar; `atualizar(comErro)` redraws and tells whether the
// rating is above 0.
export function campoSenhaComForca(rotulo) {
  const c = campoSenha(rotulo, 'new-password');
  const barra = h('span', { class: 'forca-barra' });
  const trilho = h('span', { class: 'forca-trilho', 'aria-hidden': 'true' }, barra);
  c.ajuda.before(trilho);
  c.atualizar = (comErro) => {
    const texto = c.entrada.value;
    const n = [...texto].length;
    const nota = forcaSenha(texto);
    barra.style.width = `${nota === 0 ? Math.min(30, (n / 6) * 30) : nota === 2 ? 66 : 100}%`;
    barra.dataset.nota = String(nota);
    let msg;
    if (n === 0) msg = t('conta.forca.vazia');
    else if (nota === 0) msg = 6 - n === 1 ? t('conta.forca.curta1') : t('conta.forca.curta', { n: 6 - n });
    else if (nota === 3) msg = t('conta.forca.forte');
    else msg = t('conta.forca.razoavel');
    if (comErro && nota === 0) {
      erroCampo(c.entrada, c.ajuda, msg);
    } else {
      erroCampo(c.entrada, c.ajuda, null, msg);
      if (nota === 3) {
        c.ajuda.classList.add('ok');
        c.ajuda.prepend(icone('circuloOk', { tamanho: 14 }));
      } else {
        c.ajuda.classList.remove('ok');
      }
    }
    return nota > 0;
  };
  c.atualizar(false);
  return c;
}

// Copies `texto` to the clipboard; tells whether it worked.
export async function copiarTexto(texto) {
  try {
    await navigator.clipboard.writeText(texto);
    return true;
  } catch {
    const area = h('textarea', { class: 'visualmente-oculto', 'aria-hidden': 'true', readonly: true });
    area.value = texto;
    document.body.append(area);
    area.select();
    let ok = false;
    try {
      ok = document.execCommand('copy');
    } catch {
      ok = false;
    }
    area.remove();
    return ok;
  }
}
