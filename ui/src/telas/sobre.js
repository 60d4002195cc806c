// The About dialog: product, version (from the program), description, notice of rights and the
// provisional terms. At most one is open.
import { janela } from '../core.js';
import { h, novoId } from '../kit/dom.js';
import { icone } from '../kit/icones.js';
import { ModalDialog } from '../kit/modal.js';
import { t } from '../textos.js';
import simbolo from '../imagens/ondix-simbolo.svg';

const VERSAO_PADRAO = '0.2.11';
let aberto = null;

async function versaoDoPrograma() {
  try {
    const v = await janela.versao();
    return typeof v === 'string' && v ? v : VERSAO_PADRAO;
  } catch {
    return VERSAO_PADRAO;
  }
}

export function abrirSobre() {
  if (aberto) return aberto;
  const linhaVersao = h('span', { class: 'sobre-versao' }, t('sobre.versao', { versao: VERSAO_PADRAO }));
  versaoDoPrograma().then((v) => {
    linhaVersao.textContent = t('sobre.versao', { versao: v });
  });
  const idTermos = novoId('sobre-termos');
  const termos = h('div', {
    class: 'sobre-termos', id: idTermos, role: 'region', 'aria-label': t('sobre.termos.titulo'), hidden: true,
  },
  h('p', { class: 'sobre-minuta' }, t('sobre.termos.minuta')),
  h('ol', {}, [1, 2, 3, 4, 5].map((n) => h('li', {}, t(`sobre.termos.${n}`)))));
  const seta = h('span', { class: 'sobre-seta' }, icone('chevronBaixo'));
  const alternar = h('button', {
    type: 'button', class: 'btn btn-ghost btn-sm sobre-alternar', 'aria-controls': idTermos, 'aria-expanded': 'false',
    onclick: () => {
      termos.hidden = !termos.hidden;
      alternar.setAttribute('aria-expanded', String(!termos.hidden));
      seta.replaceChildren(icone(termos.hidden ? 'chevronBaixo' : 'chevronCima'));
    },
  }, seta, t('sobre.termos.titulo'));

  const modal = new ModalDialog({
    icone: 'info',
    eyebrow: t('sobre.eyebrow'),
    titulo: t('sobre.titulo'),
    fecharRotulo: t('sobre.fechar'),
    aoEsc: () => fechar(),
    classe: 'modal-sobre',
  });
  const fechar = () => {
    modal.fechar();
    if (aberto === modal) aberto = null;
  };
  modal.corpo.append(
    h('div', { class: 'sobre-marca' },
      h('img', { src: simbolo, width: '48', height: '42', alt: '' }),
      h('div', { class: 'sobre-nome' }, h('strong', {}, t('app.nome')), linhaVersao)),
    h('p', { class: 'sobre-descricao' }, t('sobre.descricao')),
    h('p', { class: 'sobre-copyright' }, t('sobre.copyright')),
    alternar,
    termos,
  );
  const botaoFechar = h('button', { type: 'button', class: 'btn btn-secondary', onclick: fechar }, t('chamada.fechar'));
  modal.rodape.append(botaoFechar);
  modal.fecharSobre = fechar;
  modal.abrirTermos = () => {
    if (termos.hidden) alternar.click();
  };
  aberto = modal;
  modal.abrir(botaoFechar);
  return modal;
}
