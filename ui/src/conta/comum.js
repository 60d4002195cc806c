// What every account screen shares: the error body and its texts, the avatar, the initial of a
// name and the e-mail shape.
//
// Contract: every failure of an `AccountBackend` operation reaches a screen as a rejected promise;
// the screen passes the value through `normalizarErro` before anything else, so that a bridge
// error, a string or a missing body all read as "unknown", and a code outside the list below is
// never shown raw. Names that come from the account service are shown through `nomeSeguro` (the
// one cleaning function of the UI) and always as text nodes.
import { h } from '../kit/dom.js';
import { formatarDuracao, LOCALE, nomeSeguro, t } from '../textos.js';

// The codes the screens know; anything else is "unknown".
export const CODIGOS_CONTA = new Set([
  'invalid_request', 'invalid_credentials', 'unauthorized', 'rate_limited', 'invalid_code',
  'challenge_expired', 'two_factor_already_enabled', 'two_factor_not_pending', 'not_found',
  'invalid_proof', 'linked_elsewhere', 'unavailable', 'internal', 'unknown', 'sem_conexao',
  'sem_identidade', 'dois_fatores_bloqueado', 'senha_incorreta', 'contact_exists', 'contact_limit',
  'group_limit', 'photo_too_large', 'invalid_photo',
]);

export const LIMITE_CONTATOS = 500;
export const LIMITE_GRUPOS = 100;

// Any rejection value as {codigo, tentarEmSecs?}.
export function normalizarErro(e) {
  const codigo = typeof e?.codigo === 'string' && CODIGOS_CONTA.has(e.codigo) ? e.codigo : 'unknown';
  const erro = { codigo };
  const s = e?.tentarEmSecs;
  if (typeof s === 'number' && Number.isFinite(s) && s > 0) erro.tentarEmSecs = s;
  return erro;
}

const TEXTO_PROPRIO = {
  invalid_request: 'conta.erro.invalid_request',
  invalid_credentials: 'conta.erro.invalid_credentials',
  unauthorized: 'conta.erro.unauthorized',
  invalid_code: 'conta.erro.invalid_code',
  challenge_expired: 'conta.erro.challenge_expired',
  unavailable: 'conta.erro.unavailable',
  sem_conexao: 'conta.erro.sem_conexao',
  senha_incorreta: 'conta.senha.atualErrada',
  contact_exists: 'conta.contato.jaExisteSemNome',
  photo_too_large: 'conta.erro.photo_too_large',
  invalid_photo: 'conta.erro.invalid_photo',
};

// The default text of an error (normalised here as well, so any value may come in).
export function textoErro(e) {
  const erro = normalizarErro(e);
  switch (erro.codigo) {
    case 'rate_limited':
      return t('conta.erro.rate_limited', { s: Math.ceil(erro.tentarEmSecs ?? 60) });
    case 'dois_fatores_bloqueado':
      return erro.tentarEmSecs
        ? t('conta.erro.dois_fatores_bloqueado', { tempo: formatarDuracao(erro.tentarEmSecs) })
        : t('conta.erro.dois_fatores_bloqueadoSemTempo');
    case 'contact_limit':
      return t('conta.contato.cheia', { max: LIMITE_CONTATOS });
    case 'group_limit':
      return t('conta.agenda.grupo.limite', { max: LIMITE_GRUPOS });
    default:
      return t(TEXTO_PROPRIO[erro.codigo] ?? 'conta.erro.generico');
  }
}

// Trimmed text: no blanks or "@" on either side of one "@", and a dot after it.
export function formaEmail(texto) {
  return /^[^\s@]+@[^\s@]+\.[^\s@]+$/u.test(String(texto ?? '').trim());
}

// The first character of the cleaned name, upper-cased by Portuguese rules; "?" for none.
export function inicialDoNome(nome) {
  const limpo = nomeSeguro(nome);
  const primeiro = [...limpo][0];
  return primeiro ? primeiro.toLocaleUpperCase(LOCALE) : '?';
}

// A photo the page may show: image data carried inline, of the three accepted types only.
export function fotoValida(foto) {
  return typeof foto === 'string' && /^data:image\/(jpeg|png|webp);base64,[A-Za-z0-9+/=]+$/.test(foto);
}

export const TAMANHOS_AVATAR = ['sm', 'topo', 'md', 'lg'];

// A round picture of someone: the photo when it is valid and loads, else the name's initial.
// Hidden from assistive technology unless it has both a label and a photo.
export function Avatar(nome, foto, tamanho = 'sm', rotulo = null) {
  const tam = TAMANHOS_AVATAR.includes(tamanho) ? tamanho : 'sm';
  const el = h('span', { class: ['avatar', `avatar-${tam}`] });
  const mostrarInicial = () => {
    el.classList.remove('avatar-foto');
    el.setAttribute('aria-hidden', 'true');
    el.replaceChildren(document.createTextNode(inicialDoNome(nome)));
  };
  if (!fotoValida(foto)) {
    mostrarInicial();
    return el;
  }
  el.classList.add('avatar-foto');
  if (!rotulo) el.setAttribute('aria-hidden', 'true');
  const img = h('img', { alt: rotulo ?? '', draggable: 'false', decoding: 'async' });
  img.addEventListener('error', mostrarInicial, { once: true });
  img.src = foto;
  el.append(img);
  return el;
}
